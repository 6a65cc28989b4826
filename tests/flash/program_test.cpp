// SPDX-License-Identifier: MIT
// Image programming: the page-program path and the SST word-program stream.
#include <algorithm>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

constexpr uint32_t kStart = 2048;
constexpr uint32_t kBase = kStart * 256;

Bytes slice(const Bytes& data, size_t begin, size_t end) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin),
                 data.begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes memory_at(uint32_t address, uint32_t size) {
    const auto& memory = emu::chip().memory();
    return slice(memory, address, address + size);
}

// The chip reports busy for ever after the page program at `page`.
void stick_after_program_of(uint32_t page) {
    emu::set_observer([page](const emu::TraceEvent& event) {
        if (event.kind != emu::TraceEvent::Kind::Spi || event.data.size() < 4 ||
            event.data[0] != 0x02)
            return;
        const uint32_t address =
            (uint32_t{event.data[1]} << 16) | (uint32_t{event.data[2]} << 8) | event.data[3];
        if (address == page * 256)
            emu::chip().force_status(0x03);
    });
}

class PageProgramTest : public FlashTest {};

TEST_F(PageProgramTest, OnePageProgramPerPageWithAZeroPaddedClosingPage) {
    struct Case {
        uint32_t size;
        const char* console;
    };
    const Case cases[] = {
        {0, "Programming :\nOk\n"},
        {100, "Programming :\nOk\n"},
        {512, "Programming :\n.Ok\n"},
        {70000, "Programming :\n..Ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        attach_instant("W25Q16");
        const Bytes image = pattern(c.size);

        Console console;
        EXPECT_EQ(Spi_Write(image.data(), c.size, kStart, 1), 1);
        EXPECT_EQ(console.take(), c.console);

        // Write Enable, the 260-byte page, one ready poll (the chip is instant here).
        const std::vector<Bytes> sent = frames();
        const uint32_t pages = (c.size + 255) / 256;
        ASSERT_EQ(sent.size(), pages * 3);
        for (uint32_t i = 0; i < pages; ++i) {
            SCOPED_TRACE("page " + std::to_string(kStart + i));
            EXPECT_EQ(sent[i * 3], Bytes({0x06}));
            const uint32_t address = (kStart + i) * 256;
            Bytes expected = {0x02, static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
            const uint32_t end = std::min(c.size, (i + 1) * 256);
            Bytes data = slice(image, i * 256, end);
            data.resize(256, 0x00);
            expected.insert(expected.end(), data.begin(), data.end());
            EXPECT_EQ(sent[i * 3 + 1], expected);
            EXPECT_EQ(sent[i * 3 + 2], Bytes({0x05, 0x00}));
        }
        EXPECT_EQ(memory_at(kBase, c.size), image);
        if (c.size % 256 != 0) {
            const uint32_t padding = 256 - c.size % 256;
            EXPECT_EQ(memory_at(kBase + c.size, padding), Bytes(padding, 0x00))
                << "the closing page is padded with zeros";
        }
        EXPECT_TRUE(emu::sleeps().empty()) << "this path never sleeps";
        TearDown();
    }
}

TEST_F(PageProgramTest, BusyPageStopsTheWriteWithItsPageNumber) {
    struct Case {
        uint32_t size;
        uint32_t busyPage;
        uint32_t polls;
        const char* console;
    };
    const Case cases[] = {
        {5 * 256, 2050, 21, "Programming :\n.Failed (@ Page: 2050)\n"},
        {5 * 256, 2048, 21, "Programming :\n.Failed (@ Page: 2048)\n"},
        {4 * 256 + 10, 2052, 26, "Programming :\n.Failed (@ Page: 2052)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busyPage);
        attach_instant("IS25LP128");
        stick_after_program_of(c.busyPage);
        const Bytes image = pattern(c.size);

        Console console;
        EXPECT_EQ(Spi_Write(image.data(), c.size, kStart, 1), 0);
        EXPECT_EQ(console.take(), c.console);

        const std::vector<Bytes> sent = frames();
        auto busy = std::find_if(sent.begin(), sent.end(), [&](const Bytes& f) {
            const uint32_t at = c.busyPage * 256;
            return f.size() == 260 && f[0] == 0x02 && f[1] == (at >> 16) &&
                   f[2] == ((at >> 8) & 0xFF) && f[3] == (at & 0xFF);
        });
        ASSERT_NE(busy, sent.end());
        EXPECT_EQ(std::vector<Bytes>(busy + 1, sent.end()),
                  std::vector<Bytes>(c.polls, Bytes({0x05, 0x00})))
            << "the polls, back to back, then nothing more";
        EXPECT_TRUE(emu::sleeps().empty());
        TearDown();
    }
}

TEST_F(PageProgramTest, QuietWithoutVerbose) {
    attach_instant("N25Q128A13");
    const Bytes image = pattern(70000);
    Console console;
    EXPECT_EQ(Spi_Write(image.data(), 70000, 16384, 0), 1);
    EXPECT_EQ(console.take(), "");
    EXPECT_EQ(memory_at(16384 * 256, 70000), image);
}

// Without verbose a failure is only the result: no mismatch message, no failure line. The SST
// path keeps its first dot.
TEST_F(PageProgramTest, FailuresAreQuietWithoutVerbose) {
    struct Case {
        const char* part;
        uint32_t size;
        const char* console;
    };
    const Case cases[] = {
        {"IS25LP128", 5 * 256, ""},
        {"SST25VF016B", 300, "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        emu::DeviceConfig config;
        config.part = c.part;
        config.busy_scale = 0.0;
        // SST: the write-enable checks fail too, and the chip stays busy after Write Disable.
        config.chip_faults.wel_never_sets = std::string(c.part) == "SST25VF016B";
        attach(config);
        if (config.chip_faults.wel_never_sets) {
            emu::set_observer([](const emu::TraceEvent& event) {
                if (event.kind == emu::TraceEvent::Kind::Spi && event.data == Bytes({0x04}))
                    emu::chip().force_status(0x01);
            });
        } else {
            stick_after_program_of(kStart + 2);
        }
        const Bytes image = pattern(c.size);
        Console console;
        EXPECT_EQ(Spi_Write(image.data(), c.size, kStart, 0), 0);
        EXPECT_EQ(console.take(), c.console);
        TearDown();
    }
}

// The SST stream, checked frame by frame: every transfer is 0xAD and a run of image bytes.
struct SstPlan {
    uint32_t size;
    bool continuation;     // image bytes 2 to 255
    uint32_t runs;         // 256 bytes each, from offset 256 on
    uint32_t closingFrom;  // the closing transfer carries bytes closingFrom to the end
};

std::vector<Bytes> expected_words(const Bytes& image, const SstPlan& plan) {
    std::vector<Bytes> out;
    auto words = [&](size_t begin, size_t end) {
        Bytes frame = {0xAD};
        Bytes data = slice(image, begin, end);
        frame.insert(frame.end(), data.begin(), data.end());
        out.push_back(frame);
    };
    out.push_back({0xAD, static_cast<uint8_t>(kBase >> 16), static_cast<uint8_t>(kBase >> 8),
                   static_cast<uint8_t>(kBase), image[0], image[1]});
    if (plan.continuation)
        words(2, 256);
    for (uint32_t r = 0; r < plan.runs; ++r)
        words(256 + r * 256, 512 + r * 256);
    words(plan.closingFrom, plan.size);
    return out;
}

class SstProgramTest : public FlashTest {};

TEST_F(SstProgramTest, TransferPlanPerImageSize) {
    const SstPlan plans[] = {
        {2, false, 0, 2},    {100, false, 0, 2},        {253, false, 0, 2},  {255, false, 0, 2},
        {256, true, 0, 256}, {300, true, 0, 256},       {511, true, 0, 256}, {512, true, 1, 512},
        {513, true, 1, 512}, {70000, true, 272, 69888},
    };
    for (const SstPlan& plan : plans) {
        SCOPED_TRACE(plan.size);
        attach_instant("SST25VF016B");
        const Bytes image = pattern(plan.size);

        Console console;
        EXPECT_EQ(Spi_Write(image.data(), plan.size, kStart, 1), 1);
        EXPECT_EQ(console.take(),
                  plan.size >= 65792 ? "Programming :\n..Ok\n" : "Programming :\n.Ok\n");
        EXPECT_EQ(frames_with(0xAD), expected_words(image, plan));
        EXPECT_EQ(memory_at(kBase, plan.size), image);
        TearDown();
    }
}

TEST_F(SstProgramTest, SequenceWithPreambleWaitsAndWriteDisable) {
    attach_instant("SST25VF016B");
    const Bytes image = pattern(300);
    Console console;
    EXPECT_EQ(Spi_Write(image.data(), 300, kStart, 1), 1);
    console.take();
    EXPECT_EQ(wire_log(),
              std::vector<std::string>(
                  {"06", "sleep 50", "80", "sleep 50", "50", "sleep 50", "01 00", "sleep 50", "06",
                   "sleep 50", "05 00", hex(Bytes({0xAD, 0x08, 0x00, 0x00, image[0], image[1]})),
                   "05 00", "AD " + hex(slice(image, 2, 5)) + " +251",
                   "AD " + hex(slice(image, 256, 259)) + " +41", "04", "05 00"}));
}

TEST_F(SstProgramTest, DotsFollowImageOffsetsAndOnlyTheFirstIsUnconditional) {
    struct Case {
        uint32_t size;
        uint32_t startPage;
        uint8_t verbose;
        const char* console;
    };
    const Case cases[] = {
        {65792, 100, 1, "Programming :\n..Ok\n"},
        {65791, 100, 1, "Programming :\n.Ok\n"},
        {70000, kStart, 0, "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        attach_instant("SST25VF016B");
        const Bytes image = pattern(c.size);
        Console console;
        EXPECT_EQ(Spi_Write(image.data(), c.size, c.startPage, c.verbose), 1);
        EXPECT_EQ(console.take(), c.console);
        TearDown();
    }
}

TEST_F(SstProgramTest, EmptyImageSendsNothing) {
    attach_instant("SST25VF016B");
    Console console;
    EXPECT_EQ(Spi_Write(nullptr, 0, kStart, 1), 1);
    EXPECT_EQ(console.take(), "Programming :\nOk\n");
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(emu::sleeps().empty());
}

TEST_F(SstProgramTest, OneByteImageIsPairedWithAnErasedByte) {
    attach_instant("SST25VF016B");
    const Bytes image = {0x5A};
    Console console;
    EXPECT_EQ(Spi_Write(image.data(), 1, kStart, 1), 1);
    EXPECT_EQ(console.take(), "Programming :\n.Ok\n");
    EXPECT_EQ(frames_with(0xAD),
              std::vector<Bytes>({{0xAD, 0x08, 0x00, 0x00, 0x5A, 0xFF}, {0xAD}}));
    EXPECT_EQ(memory_at(kBase, 2), Bytes({0x5A, 0xFF}));
}

TEST_F(SstProgramTest, FailedWriteEnableWaitSendsNoRuns) {
    const std::string mismatch =
        "Error: SPI Write Check Status Register [0x00] mismatch (Wrong device or device not "
        "ready)..\n";
    struct Case {
        uint32_t size;
        std::vector<std::pair<uint32_t, uint32_t>> after;  // image ranges behind the first
    };
    // From 513 bytes on the rest would need the runs: nothing more until Write Disable.
    const Case cases[] = {
        {100, {{2, 100}}}, {300, {{2, 256}, {256, 300}}}, {512, {{2, 256}, {256, 512}}},
        {513, {{2, 256}}}, {70000, {{2, 256}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        emu::DeviceConfig config;
        config.part = "SST25VF016B";
        config.busy_scale = 0.0;
        config.chip_faults.wel_never_sets = true;
        attach(config);
        const Bytes image = pattern(c.size);

        Console console;
        EXPECT_EQ(Spi_Write(image.data(), c.size, kStart, 1), 1) << "the final wait decides";
        std::string expected = "Programming :\n.";
        for (int i = 0; i < 5; ++i)
            expected += mismatch;
        EXPECT_EQ(console.take(), expected + "Ok\n");

        std::vector<Bytes> words = frames_with(0xAD);
        ASSERT_EQ(words.size(), c.after.size() + 1);
        for (size_t i = 0; i < c.after.size(); ++i) {
            Bytes frame = {0xAD};
            Bytes data = slice(image, c.after[i].first, c.after[i].second);
            frame.insert(frame.end(), data.begin(), data.end());
            EXPECT_EQ(words[i + 1], frame);
            EXPECT_LE(words[i + 1].size(), 257u);
        }
        std::vector<std::string> log = wire_log();
        auto first = std::find_if(log.begin(), log.end(),
                                  [](const std::string& s) { return s.rfind("AD 08", 0) == 0; });
        ASSERT_NE(first, log.end());
        EXPECT_EQ(std::vector<std::string>(first + 1, first + 11),
                  std::vector<std::string>({"05 00", "sleep 50", "05 00", "sleep 50", "05 00",
                                            "sleep 50", "05 00", "sleep 50", "05 00", "sleep 50"}));
        EXPECT_EQ(log[log.size() - 2], "04");
        EXPECT_EQ(log.back(), "05 00");
        TearDown();
    }
}

// A fault on any transfer of the word-program stream ends it there: that frame is sent once, no
// word-program frame follows, Write Disable and the final wait still go out, and the step fails
// naming the page of the failed transfer's first image byte. Nothing outside the image is
// written. Transfer 1 is the identification; the 1000-byte image's stream is the first command
// (8), the continuation (10), runs at 256 (11) and 512 (12), the closing transfer (13), then
// Write Disable (14).
TEST_F(SstProgramTest, TransferFaultEndsTheWordProgramStream) {
    using Kind = emu::TransferFault::Kind;
    struct Position {
        const char* what;
        uint32_t transfer;
        size_t words;  // word-program frames sent, the failed one included
        uint32_t page;
        // Write Disable and a status read end the stream; after the start frame nothing
        // follows, since the headstage may hold part of it and would take the next frame's
        // bytes for its address.
        bool closed;
    };
    const Position positions[] = {
        {"first command", 8, 1, 2048, false},
        {"continuation", 10, 2, 2048, true},
        {"run at 512", 12, 4, 2050, true},
        {"closing transfer", 13, 5, 2051, true},
    };
    const std::pair<Kind, uint32_t> faults[] = {
        {Kind::WriteFails, 1}, {Kind::ReadFails, 1}, {Kind::ShortReply, 1},
        {Kind::NoReply, 1},    {Kind::LostReply, 1},
    };
    const Bytes image = pattern(1000);
    for (const Position& at : positions) {
        for (const auto& [kind, count] : faults) {
            SCOPED_TRACE(std::string(at.what) + ", fault kind " +
                         std::to_string(static_cast<int>(kind)));
            emu::DeviceConfig config;
            config.part = "SST25VF016B";
            config.busy_scale = 0.0;
            config.transfer_faults = {{kind, at.transfer, count}};
            attach(config);
            Console console;
            EXPECT_EQ(Spi_Write(image.data(), 1000, kStart, 1), 0);
            const std::string out = console.take();
            EXPECT_TRUE(out.ends_with("Failed (@ Page: " + std::to_string(at.page) + ")\n")) << out;
            EXPECT_EQ(frames_with(0xAD).size(), at.words);
            std::vector<std::string> log = wire_log();
            ASSERT_GE(log.size(), 2u);
            if (at.closed) {
                EXPECT_EQ(log[log.size() - 2], "04");
                EXPECT_EQ(log.back(), "05 00");
            } else {
                EXPECT_EQ(log.back().substr(0, 2), "AD");
            }
            const auto& memory = chip().memory();
            EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + kBase,
                                    [](uint8_t b) { return b == 0xFF; }));
            EXPECT_TRUE(std::all_of(memory.begin() + kBase + 1000, memory.end(), [](uint8_t b) {
                return b == 0xFF;
            })) << "written outside the image";
            TearDown();
        }
    }
}

// Outside the word-program stream the tunnel still sends a frame again that got no reply.
TEST_F(SstProgramTest, UnansweredWriteDisableIsSentAgain) {
    emu::DeviceConfig config;
    config.part = "SST25VF016B";
    config.busy_scale = 0.0;
    config.transfer_faults = {{emu::TransferFault::Kind::NoReply, 14}};
    attach(config);
    const Bytes image = pattern(1000);
    Console console;
    EXPECT_EQ(Spi_Write(image.data(), 1000, kStart, 1), 1);
    EXPECT_EQ(console.take(), "Programming :\n.No bytes received, retrying...\nOk\n");
    EXPECT_EQ(frames_with(0x04).size(), 2u);
    EXPECT_EQ(memory_at(kBase, 1000), image);
}

// A Write Disable that fails leaves the chip in word-program mode, where it ignores reads: an
// image of 0xFF bytes would then verify against the idle bus. The step fails instead, naming
// the closing transfer's page.
TEST_F(SstProgramTest, FailedWriteDisableFailsTheStep) {
    using Kind = emu::TransferFault::Kind;
    for (const Kind kind : {Kind::WriteFails, Kind::ReadFails}) {
        SCOPED_TRACE(static_cast<int>(kind));
        emu::DeviceConfig config;
        config.part = "SST25VF016B";
        config.busy_scale = 0.0;
        config.transfer_faults = {{kind, 14}};
        attach(config);
        const Bytes image(1000, 0xFF);
        Console console;
        EXPECT_EQ(Spi_Write(image.data(), 1000, kStart, 1), 0);
        const std::string out = console.take();
        EXPECT_TRUE(out.ends_with("Failed (@ Page: 2051)\n")) << out;
        EXPECT_EQ(frames_with(0x04).size(), 1u);
        TearDown();
    }
}

TEST_F(SstProgramTest, BusyBeforeTheFirstWordDoesNotStopIt) {
    attach_instant("SST25VF016B");
    // Busy from the status write on, until the first word goes out.
    emu::set_observer([](const emu::TraceEvent& event) {
        if (event.kind != emu::TraceEvent::Kind::Spi || event.data.empty())
            return;
        if (event.data == Bytes({0x01, 0x00}))
            emu::chip().force_status(0x01);
    });
    const Bytes image = pattern(2);
    Console console;
    Spi_Write(image.data(), 2, kStart, 0);
    console.take();
    std::vector<std::string> log = wire_log();
    const std::vector<std::string> expected = {
        "01 00",    "sleep 50", "06",       "sleep 50", "05 00",    "sleep 50", "05 00",
        "sleep 50", "05 00",    "sleep 50", "05 00",    "sleep 50", "05 00",    "sleep 50"};
    auto from = std::find(log.begin(), log.end(), "01 00");
    ASSERT_GE(log.end() - from, static_cast<std::ptrdiff_t>(expected.size() + 1));
    EXPECT_EQ(std::vector<std::string>(from, from + expected.size()), expected);
    EXPECT_EQ(from[expected.size()].rfind("AD 08 00 00", 0), 0u) << "the first word follows";
}

TEST_F(SstProgramTest, BusyFinalWaitFailsNamingTheClosingPage) {
    struct Case {
        uint32_t size;
        uint32_t startPage;
        const char* failure;
    };
    const Case cases[] = {
        {100, kStart, "Failed (@ Page: 2048)\n"},
        {300, kStart, "Failed (@ Page: 2049)\n"},
        {70000, 100, "Failed (@ Page: 373)\n"},  // closing bytes begin at offset 69888
    };
    const std::string busy =
        "Error: SPI Status Register [0x01] mismatch (Wrong device or device not ready)..\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        attach_instant("SST25VF016B");
        emu::set_observer([](const emu::TraceEvent& event) {
            if (event.kind == emu::TraceEvent::Kind::Spi && event.data == Bytes({0x04}))
                emu::chip().force_status(0x01);
        });
        const Bytes image = pattern(c.size);
        Console console;
        EXPECT_EQ(Spi_Write(image.data(), c.size, c.startPage, 1), 0);
        std::string expected = c.size >= 65792 ? "Programming :\n.." : "Programming :\n.";
        for (int i = 0; i < 5; ++i)
            expected += busy;
        EXPECT_EQ(console.take(), expected + c.failure);
        std::vector<std::string> log = wire_log();
        auto disable = std::find(log.begin(), log.end(), "04");
        ASSERT_NE(disable, log.end());
        EXPECT_EQ(std::vector<std::string>(disable + 1, log.end()),
                  std::vector<std::string>({"05 00", "sleep 50", "05 00", "sleep 50", "05 00",
                                            "sleep 50", "05 00", "sleep 50", "05 00", "sleep 50"}));
        TearDown();
    }
}

}  // namespace
}  // namespace flashtest
