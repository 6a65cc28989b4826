// SPDX-License-Identifier: MIT
// --fast against the emulated headstage: the same flash and the same console account as a
// normal run, in batches that the bridge can carry, and no false success under transfer faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

constexpr size_t kBridgeBuffer = 4096;
constexpr size_t kPromptReply = 510;

struct Outcome {
    RunResult result;
    Bytes background;  // the flash before the run
    Bytes flash;
    uint8_t status = 0;
    emu::Nanos time = 0;
    std::vector<emu::TraceEvent> calls;
    std::vector<emu::SpiTransaction> spi;
    std::vector<uint32_t> sleeps;
};

Outcome run_on(const std::string& part, const TempFile& file, const std::vector<std::string>& args,
               const std::vector<emu::TransferFault>& faults = {},
               const std::function<void(emu::DeviceConfig&)>& adjust = {}) {
    emu::DeviceConfig config;
    config.part = part;
    config.transfer_faults = faults;
    if (adjust)
        adjust(config);
    emu::configure(config);
    // Old contents around and under the image, so that a page left unwritten shows.
    auto& memory = emu::chip().memory();
    const Bytes background = pattern(memory.size(), 0x5C);
    std::copy(background.begin(), background.end(), memory.begin());
    std::vector<std::string> argv = args;
    argv.push_back(file.path());
    argv.push_back("0");
    Outcome run;
    run.background = background;
    run.result = hsflash_test::run_hsflash_as_is(argv);
    run.flash = emu::chip().memory();
    run.status = emu::chip().status();
    run.time = emu::clock().now();
    run.calls = emu::calls();
    run.spi = emu::spi_transactions();
    run.sleeps = emu::sleeps();
    return run;
}

size_t frames_in(const std::vector<uint8_t>& out) {
    size_t frames = 0;
    for (size_t pos = 0; pos + 4 <= out.size(); ++frames)
        pos += 4 + ((size_t{out[pos + 2]} << 8) | out[pos + 3]);
    return frames;
}

const char* const kParts[] = {"IS25LP128", "N25Q128A13",  "W25Q16",
                              "W25X40",    "SST25VF016B", "SST25VF064C"};

// The largest frame a normal run sends: a page program or a page read with its command bytes.
constexpr size_t kLongestFrame = 260;

// The SPI byte counts of the frames of every write after the programming command.
std::vector<size_t> frame_lengths(const std::vector<emu::TraceEvent>& calls) {
    std::vector<size_t> lengths;
    bool commandSeen = false;
    for (const emu::TraceEvent& call : calls) {
        if (call.name != "FT_Write")
            continue;
        if (!commandSeen) {
            commandSeen = true;
            continue;
        }
        const std::vector<uint8_t>& out = call.data;
        for (size_t pos = 0; pos + 4 <= out.size();) {
            const size_t len = (size_t{out[pos + 2]} << 8) | out[pos + 3];
            lengths.push_back(len);
            pos += 4 + len;
        }
    }
    return lengths;
}

TEST(FastMode, WritesTheSameFlashWithTheSameAccountInLessDeviceTime) {
    const Bytes image = pattern(3 * 65536 + 1000);
    const TempFile file(image);
    for (const char* part : kParts) {
        SCOPED_TRACE(part);
        const Outcome normal = run_on(part, file, {});
        const Outcome fast = run_on(part, file, {"--fast"});
        ASSERT_EQ(normal.result.status, 0) << normal.result.out;
        EXPECT_EQ(fast.result.status, 0) << fast.result.out;
        EXPECT_EQ(fast.result.out, normal.result.out);
        EXPECT_EQ(fast.result.err, normal.result.err);
        EXPECT_TRUE(fast.flash == normal.flash) << "flash contents differ";
        EXPECT_EQ(fast.status, normal.status);
        EXPECT_LT(fast.time, normal.time);
    }
}

// Batches carry several frames; a reply never exceeds what the bridge buffers, nothing piles up
// there, and every batch's reply is whole packets, which leave the bridge without waiting for
// the latency timer. The one exception is the batch check, whose short reply comes first.
TEST(FastMode, BatchesStayWithinTheBridgeBufferAndEndInWholePackets) {
    const TempFile file(pattern(65536 + 1000));
    for (const char* part : {"IS25LP128", "N25Q128A13", "SST25VF016B"}) {
        SCOPED_TRACE(part);
        const Outcome fast = run_on(part, file, {"--fast"});
        ASSERT_EQ(fast.result.status, 0) << fast.result.out;
        for (const emu::TraceEvent& event : emu::trace()) {
            if (event.kind == emu::TraceEvent::Kind::Note) {
                EXPECT_EQ(event.name.find("receive buffer full"), std::string::npos) << event.name;
            }
        }
        size_t batches = 0;
        size_t frames = 0;
        for (const emu::TraceEvent& call : fast.calls) {
            if (call.name == "FT_Write")
                frames = frames_in(call.data);
            if (call.name != "FT_Read" || frames < 2)
                continue;
            ASSERT_FALSE(call.args.empty());
            const uint64_t reply = call.args[0];
            EXPECT_LE(reply, kBridgeBuffer);
            if (batches++ == 0) {
                EXPECT_EQ(reply, 2u + 2u + 5u) << "the batch check comes first";
            } else {
                EXPECT_EQ(reply % kPromptReply, 0u) << "the reply to batch " << batches;
            }
            frames = 0;
        }
        // The check, the erase's polls, one batch per programmed page (SST: per 15 runs), one
        // per 15 verified pages.
        EXPECT_GE(batches, 1u + 257u / 15);
    }
}

// A headstage with a frame buffer no larger than a normal run needs takes every --fast frame:
// erase polls, status reads after a page program and those that fill a batch up to whole
// packets are several frames, never a longer one.
// Typical and maximum busy times, since slower chips are polled longer.
TEST(FastMode, NoFrameIsLongerThanANormalRunsLongest) {
    const TempFile file(pattern(2 * 65536 + 300));
    for (const char* part : kParts) {
        for (const bool busyMax : {false, true}) {
            SCOPED_TRACE(std::string(part) + (busyMax ? " at maximum busy times" : ""));
            const Outcome fast = run_on(part, file, {"--fast"}, {},
                                        [&](emu::DeviceConfig& c) { c.busy_max = busyMax; });
            ASSERT_EQ(fast.result.status, 0) << fast.result.out;
            const std::vector<size_t> lengths = frame_lengths(fast.calls);
            ASSERT_FALSE(lengths.empty());
            EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), kLongestFrame);
        }
        // A read shorter than a packet fills its batch up with status reads.
        const TempFile out(Bytes{});
        const Outcome read = run_on(part, out, {"--fast", "--length", "100", "--read"});
        ASSERT_EQ(read.result.status, 0) << read.result.out;
        const std::vector<size_t> lengths = frame_lengths(read.calls);
        ASSERT_FALSE(lengths.empty());
        EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), kLongestFrame);
    }
}

// Each page's status reads are sized from where the chip was seen ready on the page before. At
// typical busy times a page after the first ends ready within its own batch (no lone status read
// follows it): the first page's short reads may end busy, and then the second page's longest
// reads show where the chip gets ready. From the third page on, each reply is the fewest whole
// packets that cover the page program time.
TEST(FastMode, PageBatchesCoverTheProgramTimeAndNoMore) {
    const TempFile file(pattern(64 * 256));
    for (const char* part : {"IS25LP128", "N25Q128A13", "W25Q16", "W25X40"}) {
        SCOPED_TRACE(part);
        const Outcome fast = run_on(part, file, {"--fast"});
        ASSERT_EQ(fast.result.status, 0) << fast.result.out;
        const emu::DeviceConfig device;
        const uint64_t programBytes =
            emu::find_part(part)->timings.page_program / device.headstage.spi_byte_time;
        // Write Enable, the page program, the busy time in status bytes and a sixteenth more.
        const uint64_t needed = 1 + 260 + programBytes + programBytes / 16 + 2;
        const uint64_t fewest = (needed + kPromptReply - 1) / kPromptReply * kPromptReply;

        size_t pages = 0;
        bool pageSent = false;
        for (const emu::TraceEvent& call : fast.calls) {
            if (call.name == "FT_Write") {
                const bool page =
                    call.data.size() > 9 && call.data[4] == 0x06 && call.data[9] == 0x02;
                // A lone status read straight after a page's batch: it did not end ready.
                if (pageSent && pages >= 2 && call.data.size() == 6 && call.data[4] == 0x05) {
                    ADD_FAILURE() << "page " << pages << " was polled after its batch";
                }
                pageSent = page;
                if (page)
                    ++pages;
            }
            if (call.name == "FT_Read" && pageSent && pages >= 3) {
                EXPECT_LE(call.args[0], fewest) << "page " << pages;
            }
        }
        EXPECT_EQ(pages, 64u);
    }
}

// An SST sector erase takes some 20 ms: --fast polls for it instead of pausing 50 ms after the
// Write Enable and after the erase command. The unprotect sequences keep their pauses.
TEST(FastMode, SstEraseWaitsByPollingNotByPauses) {
    const TempFile file(pattern(3 * 65536));
    for (const char* part : {"SST25VF016B", "SST25VF064C"}) {
        SCOPED_TRACE(part);
        const Outcome normal = run_on(part, file, {});
        const Outcome fast = run_on(part, file, {"--fast"});
        ASSERT_EQ(fast.result.status, 0) << fast.result.out;
        EXPECT_TRUE(fast.flash == normal.flash);
        const auto pauses = [](const Outcome& run) {
            return std::count(run.sleeps.begin(), run.sleeps.end(), 50u);
        };
        // Four before the erase and five before the words; two per sector in a normal run.
        EXPECT_EQ(pauses(normal), 4 + 3 * 2 + 5);
        EXPECT_EQ(pauses(fast), 4 + 5);
    }
}

// A headstage whose firmware runs only the first frame of each write does not take the batch
// check: one line on standard error says so, and the run is a normal one from there on, frame
// for frame, with the same account and the same flash. One whose frame buffer holds a normal
// run's longest frame takes every --fast frame, so the run stays fast.
TEST(FastMode, HeadstageWithoutBatchesGetsANormalRun) {
    const TempFile file(pattern(65536 + 1000));
    const std::string fallback =
        "hsflash-emu: this headstage does not take batched frames (the reply came back short); "
        "going on without --fast\n";
    const auto oneFramePerWrite = [](emu::DeviceConfig& c) {
        c.headstage.one_frame_per_write = true;
    };
    const auto smallBuffer = [](emu::DeviceConfig& c) { c.headstage.max_frame = 260; };
    // --fast asks for read requests of one packet; the fallback gives back the normal ones.
    using Sizes = std::vector<std::vector<uint64_t>>;
    const auto usbParameters = [](const Outcome& run) {
        Sizes sizes;
        for (const emu::TraceEvent& call : run.calls) {
            if (call.name == "FT_SetUSBParameters")
                sizes.push_back(call.args);
        }
        return sizes;
    };
    for (const char* part : kParts) {
        SCOPED_TRACE(part);
        const Outcome normal = run_on(part, file, {});
        ASSERT_EQ(normal.result.status, 0) << normal.result.out;

        EXPECT_EQ(usbParameters(normal), (Sizes{{65536, 65536}}));

        const Outcome single = run_on(part, file, {"--fast"}, {}, oneFramePerWrite);
        EXPECT_EQ(single.result.status, 0);
        EXPECT_EQ(usbParameters(single), (Sizes{{512, 65536}, {65536, 65536}}));
        EXPECT_EQ(single.result.out, normal.result.out);
        EXPECT_EQ(single.result.err, normal.result.err + fallback);
        EXPECT_TRUE(single.flash == normal.flash) << "flash contents differ";
        EXPECT_EQ(single.sleeps, normal.sleeps);
        // The same chip-select cycles, but for the one status read of the check that ran.
        ASSERT_EQ(single.spi.size(), normal.spi.size() + 1);
        size_t at = 0;
        while (at < normal.spi.size() && single.spi[at].mosi == normal.spi[at].mosi)
            ++at;
        EXPECT_EQ(single.spi[at].mosi, (Bytes{0x05, 0x00}));
        for (size_t i = at; i < normal.spi.size(); ++i)
            ASSERT_EQ(single.spi[i + 1].mosi, normal.spi[i].mosi) << "cycle " << i;

        const Outcome limited = run_on(part, file, {"--fast"}, {}, smallBuffer);
        EXPECT_EQ(limited.result.status, 0);
        EXPECT_EQ(usbParameters(limited), (Sizes{{512, 65536}}));
        EXPECT_EQ(limited.result.out, normal.result.out);
        EXPECT_EQ(limited.result.err, normal.result.err);
        EXPECT_TRUE(limited.flash == normal.flash) << "flash contents differ";
        EXPECT_LT(limited.time, normal.time);
    }
}

// Every transfer fault, in the programming and the verification phase: a run that says it
// succeeded holds the image; a run that fails says so.
TEST(FastMode, TransferFaultsNeverEndInAFalseSuccess) {
    using Kind = emu::TransferFault::Kind;
    const Bytes image = pattern(5 * 256 + 17);
    const TempFile file(image);
    const struct {
        Kind kind;
        uint32_t count;
    } kinds[] = {{Kind::NoReply, 1},    {Kind::NoReply, 3},   {Kind::ShortReply, 7},
                 {Kind::WriteFails, 1}, {Kind::ReadFails, 1}, {Kind::LostReply, 1}};
    for (const char* part : kParts) {
        const Outcome clean = run_on(part, file, {"--fast"});
        ASSERT_EQ(clean.result.status, 0);
        for (uint32_t transfer = 1; transfer <= 40; transfer += 3) {
            for (const auto& k : kinds) {
                SCOPED_TRACE(std::string(part) + " transfer " + std::to_string(transfer) +
                             " kind " + std::to_string(static_cast<int>(k.kind)));
                const Outcome run = run_on(part, file, {"--fast"}, {{k.kind, transfer, k.count}});
                // The image lies in the first sector: nothing behind it may change.
                EXPECT_TRUE(std::equal(run.flash.begin() + 65536, run.flash.end(),
                                       run.background.begin() + 65536))
                    << "bytes changed outside the image's sector";
                if (run.result.status == 0) {
                    EXPECT_TRUE(std::equal(image.begin(), image.end(), run.flash.begin()));
                } else {
                    EXPECT_EQ(run.result.status, 1);
                    const std::string& out = run.result.out;
                    EXPECT_TRUE(out.find("Failed") != std::string::npos ||
                                out.find("Error") != std::string::npos ||
                                out.find("did not succeed!") != std::string::npos ||
                                out.find("Not all bytes received!") != std::string::npos)
                        << out;
                }
            }
        }
    }
}

// The word-program stream in batches: a batch whose reply is lost or cut ends the stream. The
// next frame is the Write Disable, nothing is sent again, and the step fails.
TEST(FastMode, SstBatchWithoutItsWholeReplyEndsTheStream) {
    using Kind = emu::TransferFault::Kind;
    const TempFile file(pattern(40 * 256));
    const Outcome clean = run_on("SST25VF016B", file, {"--fast"});
    ASSERT_EQ(clean.result.status, 0);
    // The batch of runs: the first write after the programming command with several 0xAD frames.
    uint32_t batchWrite = 0;
    uint32_t writes = 0;
    bool commandSeen = false;
    for (const emu::TraceEvent& call : clean.calls) {
        if (call.name != "FT_Write")
            continue;
        if (!commandSeen) {
            commandSeen = true;
            continue;
        }
        ++writes;
        if (frames_in(call.data) > 1 && call.data[4] == 0xAD) {
            batchWrite = writes;
            break;
        }
    }
    ASSERT_NE(batchWrite, 0u);
    for (const Kind kind : {Kind::LostReply, Kind::ShortReply, Kind::NoReply}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Outcome run = run_on("SST25VF016B", file, {"--fast"}, {{kind, batchWrite, 300}});
        EXPECT_EQ(run.result.status, 1);
        EXPECT_NE(run.result.out.find("Failed (@ Page: "), std::string::npos) << run.result.out;
        // Every write after the faulty batch: no 0xAD frame, the Write Disable first.
        uint32_t n = 0;
        std::vector<Bytes> after;
        bool command = false;
        for (const emu::TraceEvent& call : run.calls) {
            if (call.name != "FT_Write")
                continue;
            if (!command) {
                command = true;
                continue;
            }
            if (++n > batchWrite)
                after.emplace_back(call.data.begin() + 4, call.data.end());
        }
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front(), Bytes{0x04});
        for (const Bytes& f : after)
            EXPECT_NE(f.front(), 0xAD);
        EXPECT_TRUE(
            std::equal(run.flash.begin() + 65536, run.flash.end(), run.background.begin() + 65536));
    }
}

}  // namespace
