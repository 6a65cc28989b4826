// SPDX-License-Identifier: MIT
// The command sequences the programmer sends, with the gaps it leaves between them, land on the
// parts at their default busy times: the SST commands it never polls finish in time, and the
// ISSI and Micron register writes are polled until the part is ready.
#include "tests/emu_chip/chip_bench.h"

namespace emu::test {
namespace {

// The programmer's next command follows one USB round trip of the tunnel later, about 2 ms;
// the parts must be ready a little sooner than that.
constexpr Nanos kReplyGap = 1500 * kMicro;
constexpr Nanos kSstSleep = 50 * kMilli;

struct Step {
    Bytes mosi;
    Nanos gap_after;
    bool polled = false;  // ready polls follow, one reply gap apart
};

struct SequenceCase {
    const char* what;
    const char* part;
    uint8_t initial_status;
    std::vector<Step> steps;
    uint8_t status_mask;  // how the programmer judges the last status read
    uint8_t expected;     // ... and what it needs to see
    uint8_t final_status;
    uint8_t final_function;
};

const SequenceCase kSequences[] = {
    {"ISSI lower-region protection",
     "IS25LP128",
     0x00,
     {{{kReadFunction, 0}, kReplyGap},
      {{kWriteEnable}, kReplyGap},
      {{kWriteFunction, 0x02}, kReplyGap, true},
      {{kReadFunction, 0}, kReplyGap},
      {{kReadStatus, 0x02}, kReplyGap},
      {{kWriteEnable}, kReplyGap},
      {{kWriteStatus, 0x1C}, kReplyGap, true},
      {{kReadStatus, 0}, 0}},
     0x03,
     0x00,
     0x1C,
     0x02},
    {"ISSI unprotect, then the erase's write enable",
     "IS25LP064",
     0x1C,
     {{{kReadStatus, 0}, kReplyGap},
      {{kWriteEnable}, kReplyGap},
      {{kWriteStatus, 0x00}, kReplyGap, true},
      {{kReadStatus, 0}, kReplyGap},
      {{kWriteEnable}, kReplyGap},
      {{kReadStatus, 0}, 0}},
     0x03,
     0x02,
     kStatusWel,
     0x00},
    {"Micron unprotect, then the erase's write enable",
     "N25Q256A13",
     0x3C,
     {{{kReadStatus, 0}, kReplyGap},
      {{kWriteEnable}, kReplyGap},
      {{kWriteStatus, 0x00}, kReplyGap, true},
      {{kReadStatus, 0}, kReplyGap},
      {{kWriteEnable}, kReplyGap},
      {{kReadStatus, 0}, 0}},
     0x03,
     0x02,
     kStatusWel,
     0x00},
    {"Micron lower-region protection",
     "N25Q128A13",
     0x00,
     {{{kReadStatus, 0}, kReplyGap},
      {{kWriteEnable}, kReplyGap},
      {{kWriteStatus, 0x3C}, kReplyGap, true},
      {{kReadStatus, 0}, 0}},
     0x01,
     0x00,
     0x3C,
     0x00},
    {"SST erase preamble, then the sector's write enable",
     "SST25VF016B",
     0x1C,
     {{{kResetEnable}, kReplyGap},
      {{kWriteEnable}, kSstSleep},
      {{kDisableBusyOutput}, kSstSleep},
      {{kEnableWriteStatus}, kSstSleep},
      {{kWriteStatus, 0x00}, kSstSleep},
      {{kWriteEnable}, kSstSleep},
      {{kReadStatus, 0}, 0}},
     0x1F,
     0x02,
     kStatusWel,
     0x00},
    {"SST program preamble and first word",
     "SST25VF032B",
     0x1C,
     {{{kWriteEnable}, kSstSleep},
      {{kDisableBusyOutput}, kSstSleep},
      {{kEnableWriteStatus}, kSstSleep},
      {{kWriteStatus, 0x00}, kSstSleep},
      {{kWriteEnable}, kSstSleep},
      {addressed(kWordProgram, 0x080000, {0x12, 0x34}), kReplyGap},
      {{kReadStatus, 0}, 0}},
     0x1F,
     0x02,
     kStatusWordProgram | kStatusWel,
     0x00},
};

TEST(CommandSequences, RegisterWritesFinishBeforeTheNextUnpolledCommand) {
    for (const SequenceCase& c : kSequences) {
        SCOPED_TRACE(c.what);
        ChipBench bench(c.part);
        bench.chip.force_status(c.initial_status);
        uint8_t last_status = 0;
        for (const Step& step : c.steps) {
            const Bytes miso = bench.cycle(step.mosi);
            if (step.mosi[0] == kReadStatus)
                last_status = miso[1];
            bench.clock.advance(step.gap_after);
            for (int poll = 0; step.polled && poll < 100; ++poll) {
                const bool busy = (bench.cycle({kReadStatus, 0})[1] & 0x01) != 0;
                bench.clock.advance(kReplyGap);
                if (!busy)
                    break;
            }
        }
        EXPECT_EQ(last_status & c.status_mask, c.expected);
        bench.wait_ready();
        EXPECT_EQ(bench.status(), c.final_status);
        EXPECT_EQ(bench.chip.function_register(), c.final_function);
        for (const std::string& line : bench.notes) {
            EXPECT_EQ(line.find("while busy"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace emu::test
