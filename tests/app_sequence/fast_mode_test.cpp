// SPDX-License-Identifier: MIT
// --fast against the emulated headstage: the same flash and the same console account as a
// normal run, in batches that the bridge can carry, and no false success under transfer faults.
#include <gtest/gtest.h>

#include <algorithm>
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
};

Outcome run_on(const std::string& part, const TempFile& file, const std::vector<std::string>& args,
               const std::vector<emu::TransferFault>& faults = {}) {
    emu::DeviceConfig config;
    config.part = part;
    config.transfer_faults = faults;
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
// there, and every batch's reply comes back as at least one full packet.
TEST(FastMode, BatchesStayWithinTheBridgeBufferAndFillAPacket) {
    const TempFile file(pattern(65536));
    const Outcome fast = run_on("IS25LP128", file, {"--fast"});
    ASSERT_EQ(fast.result.status, 0) << fast.result.out;
    for (const emu::TraceEvent& event : emu::trace()) {
        if (event.kind == emu::TraceEvent::Kind::Note) {
            EXPECT_EQ(event.name.find("receive buffer full"), std::string::npos) << event.name;
        }
    }
    size_t batches = 0;
    bool batchSent = false;
    for (const emu::TraceEvent& call : fast.calls) {
        if (call.name == "FT_Write") {
            batchSent = frames_in(call.data) > 1;
            if (batchSent)
                ++batches;
        }
        if (call.name == "FT_Read") {
            ASSERT_FALSE(call.args.empty());
            EXPECT_LE(call.args[0], kBridgeBuffer);
            // Short of a full packet, the reply would wait for the latency timer.
            if (batchSent) {
                EXPECT_GE(call.args[0], kPromptReply) << "the reply to batch " << batches;
            }
            batchSent = false;
        }
    }
    // One batch per programmed page, one per 15 verified pages at most.
    EXPECT_GE(batches, 256u + 256u / 15);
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
