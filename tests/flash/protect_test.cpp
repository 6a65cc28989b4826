// SPDX-License-Identifier: MIT
// Lower-region protection: every path of both operations, bytes sent and lines printed.
#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

constexpr const char* kUnprotecting = "Unprotecting lower part of the flash.\n";
constexpr const char* kProtecting = "Protecting lower part of the flash.\n";

constexpr const char* kUnprotectFailed = "Failed to unprotect lower part of the flash.\n";
constexpr const char* kProtectFailed = "Failed to protect lower part of the flash.\n";

// After a register write: one ready poll (the busy times are instant) and the read-back.
const std::vector<Bytes> kStatusTaken = {{0x05, 0x00}, {0x05, 0x00}};
const std::vector<Bytes> kFunctionTaken = {{0x05, 0x00}, {0x48, 0x00}};

std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ProtectCase {
    const char* part;
    uint8_t status;
    uint8_t function;
    std::vector<Bytes> sent;
    const char* console;
    uint8_t result = 1;
};

class ProtectTest : public FlashTest {
  protected:
    void run(const ProtectCase& c, uint8_t (*operation)(), emu::DeviceConfig config = {}) {
        SCOPED_TRACE(std::string(c.part) + " status " + hex({c.status}) + " function " +
                     hex({c.function}));
        config.part = c.part;
        config.busy_scale = 0.0;
        attach(config);
        chip().force_status(c.status);
        chip().force_function_register(c.function);
        Console console;
        EXPECT_EQ(operation(), c.result);
        EXPECT_EQ(console.take(), c.console);
        EXPECT_EQ(frames(), c.sent);
        EXPECT_TRUE(emu::sleeps().empty()) << "no sleeps after register writes";
        TearDown();
    }
};

TEST_F(ProtectTest, UnprotectClearsTheStatusWhenAnyMaskedBitIsSet) {
    const std::vector<Bytes> cleared =
        std::vector<Bytes>{{0x05, 0x00}, {0x06}, {0x01, 0x00}} + kStatusTaken;
    const ProtectCase cases[] = {
        {"N25Q128A13", 0x00, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x02, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x80, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x3C, 0, cleared, kUnprotecting},
        {"N25Q128A13", 0x04, 0, cleared, kUnprotecting},
        {"IS25LP128", 0x40, 0, cleared, kUnprotecting},
        {"IS25LP128", 0x1C, 0x02, cleared, kUnprotecting},
        {"IS25LP128", 0x80, 0, {{0x05, 0x00}}, ""},
    };
    for (const ProtectCase& c : cases)
        run(c, Spi_UnprotectLower);
}

TEST_F(ProtectTest, ProtectSetsTheLowerRegionPerFamily) {
    const std::vector<Bytes> issiFunction =
        std::vector<Bytes>{{0x48, 0x00}, {0x06}, {0x42, 0x02}} + kFunctionTaken;
    const ProtectCase cases[] = {
        {"N25Q128A13", 0x3C, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0xBC, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x7C, 0,
         std::vector<Bytes>{{0x05, 0x00}, {0x06}, {0x01, 0x3C}} + kStatusTaken, kProtecting},
        {"N25Q128A13", 0x00, 0,
         std::vector<Bytes>{{0x05, 0x00}, {0x06}, {0x01, 0x3C}} + kStatusTaken, kProtecting},
        {"IS25LP128", 0x00, 0x00,
         issiFunction + std::vector<Bytes>{{0x05, 0x02}, {0x06}, {0x01, 0x1C}} + kStatusTaken,
         kProtecting},
        {"IS25LP128", 0x1C, 0x00, issiFunction + std::vector<Bytes>{{0x05, 0x02}}, ""},
        {"IS25LP128", 0x5C, 0x02, {{0x48, 0x00}, {0x05, 0x00}}, ""},
        {"IS25LP128", 0x3C, 0x02,
         std::vector<Bytes>{{0x48, 0x00}, {0x05, 0x00}, {0x06}, {0x01, 0x1C}} + kStatusTaken,
         kProtecting},
        {"SST25VF016B", 0x00, 0, {}, ""},
        {"W25Q16", 0x00, 0, {}, ""},
    };
    for (const ProtectCase& c : cases)
        run(c, Spi_ProtectLower);
}

// A chip whose write-enable latch never sets ignores every register write: the read-back shows
// it, the step fails with its line and sends nothing more.
TEST_F(ProtectTest, RegisterWriteTheChipIgnoredFailsTheStep) {
    emu::DeviceConfig config;
    config.chip_faults.wel_never_sets = true;
    const ProtectCase unprotect[] = {
        {"N25Q128A13", 0x3C, 0,
         std::vector<Bytes>{{0x05, 0x00}, {0x06}, {0x01, 0x00}} + kStatusTaken,
         "Unprotecting lower part of the flash.\nFailed to unprotect lower part of the flash.\n",
         0},
        {"IS25LP128", 0x1C, 0x02,
         std::vector<Bytes>{{0x05, 0x00}, {0x06}, {0x01, 0x00}} + kStatusTaken,
         "Unprotecting lower part of the flash.\nFailed to unprotect lower part of the flash.\n",
         0},
    };
    for (const ProtectCase& c : unprotect)
        run(c, Spi_UnprotectLower, config);
    const ProtectCase protect[] = {
        {"N25Q128A13", 0x00, 0,
         std::vector<Bytes>{{0x05, 0x00}, {0x06}, {0x01, 0x3C}} + kStatusTaken,
         "Protecting lower part of the flash.\nFailed to protect lower part of the flash.\n", 0},
        {"IS25LP128", 0x00, 0x02,
         std::vector<Bytes>{{0x48, 0x00}, {0x05, 0x00}, {0x06}, {0x01, 0x1C}} + kStatusTaken,
         "Protecting lower part of the flash.\nFailed to protect lower part of the flash.\n", 0},
        // Without the bottom bit the status bits would guard the top: no status write follows.
        {"IS25LP128", 0x00, 0x00,
         std::vector<Bytes>{{0x48, 0x00}, {0x06}, {0x42, 0x02}} + kFunctionTaken, kProtectFailed,
         0},
    };
    for (const ProtectCase& c : protect)
        run(c, Spi_ProtectLower, config);
}

// The read-back only counts when its reply arrived whole (transfer 1 is the identification).
TEST_F(ProtectTest, ReadBackWithoutItsWholeReplyFailsTheStep) {
    using Kind = emu::TransferFault::Kind;
    const std::vector<Bytes> cleared =
        std::vector<Bytes>{{0x05, 0x00}, {0x06}, {0x01, 0x00}} + kStatusTaken;
    const std::pair<Kind, std::string> faults[] = {
        {Kind::ShortReply, "Not all bytes received!\n"},
        {Kind::ReadFails, "FT_Read() did not succeed!\n"},
    };
    for (const auto& [kind, line] : faults) {
        emu::DeviceConfig config;
        config.transfer_faults = {{kind, 6, 1}};
        const std::string console = kUnprotecting + line + kUnprotectFailed;
        run({"N25Q128A13", 0x3C, 0, cleared, console.c_str(), 0}, Spi_UnprotectLower, config);
    }
}

// A register write the chip never finishes: the polls give up within a fraction of a second and
// nothing more is sent, not even the read-back.
TEST_F(ProtectTest, ReadyWaitThatRunsOutFailsTheStep) {
    struct Case {
        const char* part;
        uint8_t (*operation)();
        uint8_t status;
        uint8_t write;
        const char* console;
    };
    const Case cases[] = {
        {"N25Q128A13", Spi_UnprotectLower, 0x3C, 0x01,
         "Unprotecting lower part of the flash.\nFailed to unprotect lower part of the flash.\n"},
        {"N25Q128A13", Spi_ProtectLower, 0x00, 0x01,
         "Protecting lower part of the flash.\nFailed to protect lower part of the flash.\n"},
        {"IS25LP128", Spi_ProtectLower, 0x00, 0x42, kProtectFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        emu::DeviceConfig config;
        config.part = c.part;
        config.register_write_time = 3600 * emu::kSecond;
        attach(config);
        chip().force_status(c.status);
        const emu::Nanos start = emu::clock().now();
        Console console;
        EXPECT_EQ(c.operation(), 0);
        EXPECT_EQ(console.take(), c.console);
        const emu::Nanos waited = emu::clock().now() - start;
        EXPECT_GE(waited, 150 * emu::kMilli);
        EXPECT_LE(waited, 1 * emu::kSecond);
        std::vector<Bytes> sent = frames();
        while (!sent.empty() && sent.back() == Bytes{0x05, 0x00})
            sent.pop_back();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()[0], c.write) << "nothing but polls after the write";
        TearDown();
    }
}

TEST_F(ProtectTest, ProtectLeavesTheRegistersSet) {
    for (const char* part : {"N25Q128A13", "IS25LP128"}) {
        SCOPED_TRACE(part);
        attach(part);
        Console console;
        EXPECT_EQ(Spi_ProtectLower(), 1);
        EXPECT_EQ(console.take(), kProtecting);
        emu::clock().advance(100 * emu::kMilli);
        if (g_flash.FlashType == FLASH_MICRON) {
            EXPECT_EQ(chip().status() & 0x7C, 0x3C);
        } else {
            EXPECT_EQ(chip().status() & 0x3C, 0x1C);
            EXPECT_EQ(chip().function_register() & 0x02, 0x02);
        }
        TearDown();
    }
}

// The area that a status value's block-protect bits cover, as each family lays the bits out.
TEST_F(ProtectTest, ProtectedAreaFollowsEachFamilysBitLayout) {
    constexpr uint64_t kKiB = 1024;
    constexpr uint64_t kMiB = 1024 * kKiB;
    const struct {
        const char* part;
        uint8_t status;
        bool any;
        uint64_t first;
        uint64_t end;
    } cases[] = {
        {"N25Q032A13", 0x3C, true, 0, 4 * kMiB},                     // bottom, level 7
        {"N25Q032A13", 0x44, true, 4 * kMiB - 64 * kKiB, 4 * kMiB},  // no BP3 on 4 MiB: top 64 KiB
        {"N25Q128A13", 0x24, true, 0, 64 * kKiB},                    // bottom, level 1
        {"N25Q128A13", 0x08, true, 16 * kMiB - 128 * kKiB, 16 * kMiB},  // top, level 2
        {"N25Q128A13", 0x44, true, 0, 16 * kMiB},  // BP3 counts: the whole chip
        {"N25Q128A13", 0x20, false, 0, 0},         // the bottom bit alone
        {"IS25LP128", 0x1C, true, 0, 4 * kMiB},    // the side taken as bottom
        {"IS25LP128", 0x20, true, 0, 8 * kMiB},    // BP3 next to the others
        {"IS25LP128", 0x40, false, 0, 0},          // no protection bit there
        {"W25Q16", 0x1C, false, 0, 0},
        {"SST25VF016B", 0x3C, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " status " + hex({c.status}));
        attach(c.part);
        uint64_t first = 7;
        uint64_t end = 7;
        EXPECT_EQ(Spi_ProtectedArea(c.status, &first, &end), c.any ? 1 : 0);
        if (c.any) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(end, c.end);
        }
        TearDown();
    }
}

}  // namespace
}  // namespace flashtest

namespace flashtest {
namespace {

// A write of the step that reaches the headstage only in part leaves its parser mid-frame; the
// resent bytes complete the frame, and the reply that comes is theirs, not a register's. Over
// every write of the step and every cut, the step may fail, but it never passes with the lower
// region unprotected (transfer 1 is the identification).
TEST_F(ProtectTest, CutWriteNeverPassesUnprotected) {
    struct Case {
        const char* part;
        uint8_t status;
        uint8_t function;
        double busyScale;  // 1: the register writes take their time, with several polls
    };
    const Case cases[] = {
        {"IS25LP128", 0x00, 0x00, 0.0}, {"IS25LP128", 0x00, 0x02, 0.0},
        {"IS25LP128", 0x1C, 0x00, 0.0}, {"N25Q128A13", 0x00, 0x00, 0.0},
        {"IS25LP128", 0x00, 0x00, 1.0}, {"N25Q128A13", 0x00, 0x00, 1.0},
    };
    for (const Case& c : cases) {
        for (uint32_t transfer = 2; transfer <= 24; ++transfer) {
            for (uint32_t cut = 1; cut <= 5; ++cut) {
                SCOPED_TRACE(std::string(c.part) + " status " + hex({c.status}) + " function " +
                             hex({c.function}) + " write " + std::to_string(transfer) + " cut to " +
                             std::to_string(cut));
                emu::DeviceConfig config;
                config.part = c.part;
                config.busy_scale = c.busyScale;
                config.transfer_faults = {{emu::TransferFault::Kind::PartialWrite, transfer, cut}};
                attach(config);
                chip().force_status(c.status);
                chip().force_function_register(c.function);
                Console console;
                const uint8_t result = Spi_ProtectLower();
                console.take();
                emu::clock().advance(100 * emu::kMilli);
                if (result == 1) {
                    if (g_flash.FlashType == FLASH_MICRON) {
                        EXPECT_EQ(chip().status() & 0x7C, 0x3C);
                    } else {
                        EXPECT_EQ(chip().status() & 0x3C, 0x1C);
                        EXPECT_EQ(chip().function_register() & 0x02, 0x02);
                    }
                }
                TearDown();
            }
        }
    }
}

}  // namespace
}  // namespace flashtest
