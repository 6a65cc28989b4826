// SPDX-License-Identifier: MIT
// Sector erase: which sectors, the SST preamble, the waits and the console.
#include <algorithm>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

constexpr uint32_t kSector = 65536;

std::vector<uint32_t> erased_addresses() {
    std::vector<uint32_t> out;
    for (const Bytes& f : frames_with(0xD8)) {
        out.push_back((uint32_t{f[1]} << 16) | (uint32_t{f[2]} << 8) | f[3]);
    }
    return out;
}

class EraseTest : public FlashTest {};

TEST_F(EraseTest, ErasesWholeSectorsWhoseFirstPageIsUnderTheImage) {
    struct Case {
        uint32_t startPage;
        uint32_t size;
        std::vector<uint32_t> sectors;
        const char* console;
    };
    const Case cases[] = {
        {2048, 1, {0x080000}, "Erasing    :\n.Ok\n"},
        {100, 1000, {}, "Erasing    :\nOk\n"},
        {1, 65536, {0x010000}, "Erasing    :\n.Ok\n"},
        {0, 65537, {0x000000, 0x010000}, "Erasing    :\n..Ok\n"},
        {0, 0, {}, "Erasing    :\nOk\n"},
        {300, 3 * kSector, {0x020000, 0x030000, 0x040000}, "Erasing    :\n...Ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.startPage) + " size " + std::to_string(c.size));
        attach("W25Q16");
        auto& memory = chip().memory();
        std::fill(memory.begin(), memory.end(), 0x00);

        Console console;
        EXPECT_EQ(Spi_PartialErase(c.size, c.startPage, 1), 1);
        EXPECT_EQ(console.take(), c.console);
        EXPECT_EQ(erased_addresses(), c.sectors);
        for (uint32_t sector = 0; sector < memory.size() / kSector; ++sector) {
            const bool erased = std::count(c.sectors.begin(), c.sectors.end(), sector * kSector);
            const uint8_t want = erased ? 0xFF : 0x00;
            const auto begin = memory.begin() + sector * kSector;
            EXPECT_EQ(std::count(begin, begin + kSector, want), kSector) << "sector " << sector;
        }
        if (c.sectors.empty()) {
            EXPECT_TRUE(frames().empty()) << "nothing is sent";
        }
        TearDown();
    }
}

TEST_F(EraseTest, CommonPathSequence) {
    attach_instant("IS25LP128");
    Console console;
    EXPECT_EQ(Spi_PartialErase(1, 2048, 1), 1);
    EXPECT_EQ(console.take(), "Erasing    :\n.Ok\n");
    EXPECT_EQ(wire_log(),
              std::vector<std::string>({"06", "05 00", "D8 08 00 00", "sleep 50", "05 00"}));
}

TEST_F(EraseTest, SstPreambleIsSentEvenForAnEmptyImage) {
    attach_instant("SST25VF016B");
    Console console;
    EXPECT_EQ(Spi_PartialErase(0, 2048, 1), 1);
    EXPECT_EQ(console.take(), "Erasing    :\nOk\n");
    EXPECT_EQ(wire_log(), std::vector<std::string>({"06", "sleep 50", "80", "sleep 50", "50",
                                                    "sleep 50", "01 00", "sleep 50"}));
}

TEST_F(EraseTest, SstSectorWaitsAfterWriteEnableAndClearsTheLock) {
    attach_instant("SST25VF016B");
    ASSERT_NE(chip().status() & 0x1C, 0) << "SST parts power up locked";
    std::fill(chip().memory().begin(), chip().memory().end(), 0x00);
    EXPECT_EQ(Spi_PartialErase(1, 2048, 0), 1);
    EXPECT_EQ(wire_log(),
              std::vector<std::string>({"06", "sleep 50", "80", "sleep 50", "50", "sleep 50",
                                        "01 00", "sleep 50", "06", "sleep 50", "05 00",
                                        "D8 08 00 00", "sleep 50", "05 00"}));
    EXPECT_EQ(chip().memory()[0x080000], 0xFF);
    EXPECT_EQ(chip().memory()[0x08FFFF], 0xFF);
}

TEST_F(EraseTest, WriteEnableCheckFailuresStillSendTheErase) {
    emu::DeviceConfig config;
    config.part = "N25Q128A13";
    config.chip_faults.wel_never_sets = true;
    attach(config);
    const std::string mismatch =
        "Error: SPI Write Check Status Register [0x00] mismatch (Wrong device or device not "
        "ready)..\n";
    for (uint8_t verbose : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(verbose);
        emu::clear_trace();
        Console console;
        EXPECT_EQ(Spi_PartialErase(1, 2048, verbose), 1) << "only the ready wait decides";
        std::string expected;
        if (verbose) {
            expected = "Erasing    :\n";
            for (int i = 0; i < 5; ++i)
                expected += mismatch;
            expected += ".Ok\n";
        }
        EXPECT_EQ(console.take(), expected);
        EXPECT_EQ(wire_log(),
                  std::vector<std::string>({"06", "05 00", "sleep 50", "05 00", "sleep 50", "05 00",
                                            "sleep 50", "05 00", "sleep 50", "05 00", "sleep 50",
                                            "D8 08 00 00", "sleep 50", "05 00"}));
    }
}

TEST_F(EraseTest, FailureAtTheSecondOfThreeSectorsStopsTheWalk) {
    attach("N25Q128A13");
    emu::set_observer([](const emu::TraceEvent& event) {
        if (event.kind == emu::TraceEvent::Kind::Spi && event.data.size() == 4 &&
            event.data[0] == 0xD8 && event.data[1] == 0x41) {
            emu::chip().force_status(0x01);  // this erase never ends
        }
    });
    Console console;
    EXPECT_EQ(Spi_PartialErase(3 * kSector, 0x4000, 1), 0);
    EXPECT_EQ(console.take(), "Erasing    :\n..Failed Erasing Flash.\n");
    EXPECT_EQ(erased_addresses(), std::vector<uint32_t>({0x400000, 0x410000}));
}

TEST_F(EraseTest, ReadyWaitBoundPerFamilyOnTheVirtualClock) {
    struct Case {
        const char* part;
        uint32_t polls;
        const char* failure;
    };
    const Case cases[] = {
        {"SST25VF016B", 1, "Failed Erasing SST Flash.\n"},
        {"IS25LP128", 3001, "Failed Erasing Flash.\n"},
        {"N25Q128A13", 4, "Failed Erasing Flash.\n"},
        {"W25Q16", 2, "Failed Erasing Flash.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        emu::DeviceConfig config;
        config.part = c.part;
        config.chip_faults.stuck_busy_after_erase = true;
        for (uint8_t verbose : {uint8_t{1}, uint8_t{0}}) {
            SCOPED_TRACE("verbose " + std::to_string(verbose));
            attach(config);
            const emu::Nanos start = emu::clock().now();

            Console console;
            EXPECT_EQ(Spi_PartialErase(1, 2048, verbose), 0);
            EXPECT_EQ(console.take(), verbose ? std::string("Erasing    :\n.") + c.failure : "");

            // After the erase: a 50 ms pause, then poll, one second, poll, ... one second.
            std::vector<std::string> log = wire_log();
            auto erase = std::find(log.begin(), log.end(), "D8 08 00 00");
            ASSERT_NE(erase, log.end());
            std::vector<std::string> expected = {"D8 08 00 00", "sleep 50"};
            for (uint32_t i = 0; i < c.polls; ++i) {
                expected.push_back("05 00");
                expected.push_back("sleep 1000");
            }
            EXPECT_EQ(std::vector<std::string>(erase, log.end()), expected);
            EXPECT_GE(emu::clock().now() - start, (c.polls * 1000ull + 50) * emu::kMilli);
            TearDown();
        }
    }
}

// A ready poll that did not arrive counts as busy, never as ready (its zeros would read as
// ready): the wait sleeps and polls again within its bound, and the chip decides.
TEST_F(EraseTest, FailedReadyPollCountsAsBusyAndTheWaitGoesOn) {
    emu::DeviceConfig config;
    config.part = "IS25LP128";
    // The first poll after the erase command fails; the chip is done by the second.
    config.transfer_faults = {{emu::TransferFault::Kind::ReadFails, 5}};
    attach(config);
    Console console;
    EXPECT_EQ(Spi_PartialErase(1, 2048, 1), 1);
    EXPECT_EQ(console.take(), "Erasing    :\nFT_Read() did not succeed!\n.Ok\n");
    std::vector<std::string> log = wire_log();
    auto erase = std::find(log.begin(), log.end(), "D8 08 00 00");
    ASSERT_NE(erase, log.end());
    EXPECT_EQ(
        std::vector<std::string>(erase, log.end()),
        (std::vector<std::string>{"D8 08 00 00", "sleep 50", "05 00", "sleep 1000", "05 00"}));
}

// A bridge that is gone fails every poll: three in a row end the erase, rather than a wait to
// the end of its bound (50 minutes on ISSI).
TEST_F(EraseTest, ThreeLostReadyPollsInARowFailTheErase) {
    emu::DeviceConfig config;
    config.part = "IS25LP128";
    config.chip_faults.stuck_busy_after_erase = true;
    config.transfer_faults = {{emu::TransferFault::Kind::ReadFails, 6},
                              {emu::TransferFault::Kind::ReadFails, 7},
                              {emu::TransferFault::Kind::ReadFails, 8}};
    attach(config);
    Console console;
    EXPECT_EQ(Spi_PartialErase(1, 2048, 1), 0);
    EXPECT_EQ(console.take(),
              "Erasing    :\nFT_Read() did not succeed!\nFT_Read() did not succeed!\n"
              "FT_Read() did not succeed!\n.Failed Erasing Flash.\n");
    std::vector<std::string> log = wire_log();
    auto erase = std::find(log.begin(), log.end(), "D8 08 00 00");
    ASSERT_NE(erase, log.end());
    EXPECT_EQ(std::vector<std::string>(erase, log.end()),
              (std::vector<std::string>{"D8 08 00 00", "sleep 50", "05 00", "sleep 1000", "05 00",
                                        "sleep 1000", "05 00", "sleep 1000", "05 00"}));
}

TEST_F(EraseTest, ReadyAtTheLastAllowedPollSucceeds) {
    struct Case {
        const char* part;
        uint32_t polls;
    };
    const Case cases[] = {{"W25Q16", 2}, {"N25Q128A13", 4}, {"IS25LP128", 3001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        attach(c.part);
        // Busy from the erase command on; ready only for the last poll the bound allows.
        uint32_t busyReads = 0;
        bool erasing = false;
        emu::set_observer([&](const emu::TraceEvent& event) {
            if (event.kind != emu::TraceEvent::Kind::Spi || event.data.empty())
                return;
            if (event.data[0] == 0xD8) {
                erasing = true;
                emu::chip().force_status(0x01);
            } else if (erasing && event.data[0] == 0x05 && ++busyReads == c.polls - 1) {
                emu::chip().force_status(0x00);
            }
        });

        Console console;
        EXPECT_EQ(Spi_PartialErase(1, 2048, 1), 1) << "a ready poll clears the earlier busy ones";
        EXPECT_EQ(console.take(), "Erasing    :\n.Ok\n");
        std::vector<std::string> log = wire_log();
        auto erase = std::find(log.begin(), log.end(), "D8 08 00 00");
        ASSERT_NE(erase, log.end());
        std::vector<std::string> expected = {"D8 08 00 00", "sleep 50"};
        for (uint32_t i = 1; i < c.polls; ++i) {
            expected.push_back("05 00");
            expected.push_back("sleep 1000");
        }
        expected.push_back("05 00");
        EXPECT_EQ(std::vector<std::string>(erase, log.end()), expected);
        TearDown();
    }
}

}  // namespace
}  // namespace flashtest
