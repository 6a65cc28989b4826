// SPDX-License-Identifier: MIT
// The campaign's judge must see every broken invariant and flag nothing in a sound run; a judge
// that passes everything would make the whole campaign worthless.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "tests/campaign/scenario.h"

namespace campaign {
namespace {

TEST(ChangeableRanges, ErasedSectorsAndTheImagePagesOnly) {
    constexpr uint64_t kChip = 2u << 20;
    struct Case {
        int64_t page;
        uint32_t size;
        uint64_t first, end;  // end 0: nothing may change
    } cases[] = {
        {2048, 1, 0x080000, 0x090000},  // one sector erased whole for one byte
        {100, 1000, 100 * 256,
         104 * 256},                     // inside a sector, no erase: the pages, padding included
        {1, 65536, 256, 0x020000},       // the unaligned first sector is not erased
        {0, 65537, 0, 0x020000},         // the closing sector is erased whole
        {8191, 256, 8191 * 256, kChip},  // the last page
        {8191, 257, 0, 0},               // one byte too many
        {-1, 10, 0, 0},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " " + std::to_string(c.size));
        const auto ranges = changeable_ranges(c.page, c.size, kChip);
        if (c.end == 0) {
            EXPECT_TRUE(ranges.empty());
            continue;
        }
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].first, c.first);
        EXPECT_EQ(ranges[0].second, c.end);
    }
}

// One run at an unaligned page of a W25X40 (or a Micron part) whose image is in place; each case
// spoils one thing.
struct JudgeCase {
    const char* name;
    const char* part = "W25X40";
    std::function<void(FlashState&, RunOutcome&, std::vector<Fault>&, bool& usage)> spoil;
    const char* expected;  // a word of the violation; nullptr: none
};

TEST(Judge, SeesEveryBrokenInvariantAndNothingElse) {
    constexpr int64_t kPage = 100;
    constexpr uint32_t kStart = kPage * kPageSize;
    const Bytes image = {0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<JudgeCase> cases = {
        {"sound run", "W25X40", [](auto&, auto&, auto&, bool&) {}, nullptr},
        {"closing page padding", "W25X40",
         [](FlashState& f, auto&, auto&, bool&) { f.memory[kStart + 255] = 0x00; }, nullptr},
        {"byte before the unaligned start", "W25X40",
         [](FlashState& f, auto&, auto&, bool&) { f.memory[kStart - 1] = 0x00; }, "outside"},
        {"byte behind the image's pages", "W25X40",
         [](FlashState& f, auto&, auto&, bool&) { f.memory[kStart + 256] = 0x00; }, "outside"},
        {"status 0 with a wrong byte", "W25X40",
         [](FlashState& f, auto&, auto&, bool&) { f.memory[kStart + 4] = 0x00; }, "differs"},
        {"status 1 that names its failure", "W25X40",
         [](FlashState& f, RunOutcome& r, auto&, bool&) {
             f.memory[kStart + 4] = 0xFF;
             r.exit_code = 1;
             r.out = "Verifying  :\nFailed (@ Page: 100)\n";
         },
         nullptr},
        {"status 1 behind dots", "W25X40",
         [](auto&, RunOutcome& r, auto&, bool&) {
             r.exit_code = 1;
             r.out = "Erasing    :\n..Failed Erasing Flash.\n";
         },
         nullptr},
        {"status 1 whose failure line is not the last", "W25X40",
         [](auto&, RunOutcome& r, auto&, bool&) {
             r.exit_code = 1;
             r.out = "FT_Read() did not succeed!\nVerifying  :\n.Pass\n";
         },
         "no line naming"},
        {"status 1 without a word", "W25X40",
         [](auto&, RunOutcome& r, auto&, bool&) {
             r.exit_code = 1;
             r.out = "Sending headstage programming command... \n";
         },
         "no line naming"},
        {"a crash", "W25X40",
         [](auto&, RunOutcome& r, auto&, bool&) { r.exited = false, r.signal = 11; }, "signal 11"},
        {"a sanitizer report", "W25X40",
         [](auto&, RunOutcome& r, auto&, bool&) { r.err = "==1==ERROR: AddressSanitizer: heap"; },
         "sanitizer"},
        {"a hang without a silent headstage", "W25X40",
         [](auto&, RunOutcome& r, auto&, bool&) { r.timed_out = true; }, "time limit"},
        {"a malformed command line that ran", "W25X40",
         [](auto&, auto&, auto&, bool& usage) { usage = true; }, "not 2"},
        {"Micron left unprotected", "N25Q032A13", [](auto&, auto&, auto&, bool&) {},
         "not protected"},
        {"Micron protected", "N25Q032A13",
         [](FlashState& f, auto&, auto&, bool&) { f.status = 0x3C; }, nullptr},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const emu::PartInfo& part = *emu::find_part(c.part);
        const FlashState before = flash_state(part, std::nullopt);
        FlashState after = before;
        std::copy(image.begin(), image.end(), after.memory.begin() + kStart);
        RunOutcome run;
        run.exited = true;
        run.exit_code = 0;
        run.out = "Pass\n";
        std::vector<Fault> faults;
        bool usage = false;
        c.spoil(after, run, faults, usage);
        const Judgement j =
            judge(part, image, kPage, usage, false, faults, false, before, after, run);
        if (c.expected == nullptr) {
            EXPECT_TRUE(j.violations.empty()) << j.violations.front();
        } else {
            ASSERT_FALSE(j.violations.empty());
            EXPECT_NE(j.violations.front().find(c.expected), std::string::npos)
                << j.violations.front();
        }
    }
}

TEST(Judge, AHeadstageSilentForEverIsCountedApart) {
    const emu::PartInfo& part = *emu::find_part("W25Q16");
    const FlashState flash = flash_state(part, std::nullopt);
    RunOutcome run;
    run.timed_out = true;
    run.out = "No bytes received, retrying...\n";
    const Judgement j =
        judge(part, {1, 2}, std::nullopt, false, false, {}, true, flash, flash, run);
    EXPECT_TRUE(j.violations.empty());
    EXPECT_TRUE(j.silent_hang);
}

// A run stopped from outside may end with 128 + the stop's signal, after its line, and never
// by the signal itself; a run whose standard output was cut off ends as any run does.
TEST(Judge, StoppedRunsEndWithTheirStatusAndLineNeverByTheSignal) {
    const emu::PartInfo& part = *emu::find_part("W25Q16");
    const FlashState flash = flash_state(part, std::nullopt);
    const std::string line = "hsflash-emu: interrupted during erasing (SIGHUP): ...\n";
    struct Case {
        const char* name;
        Stop stop;
        bool exited;
        int code;  // or the signal, when not exited
        std::string err;
        bool out_closed;
        const char* expected;  // nullptr: sound
    };
    const Case cases[] = {
        {"hang-up", Stop::HangUp, true, 129, line, false, nullptr},
        {"hang-up without its line", Stop::HangUp, true, 129, "", false, "no line"},
        {"hang-up that killed", Stop::HangUp, false, SIGHUP, "", false, "signal 1"},
        {"status of another signal", Stop::HangUp, true, 130, line, false, "exit status 130"},
        {"interrupt", Stop::Interrupt, true, 130, line, false, nullptr},
        {"closed output, failure on it", Stop::ClosedOutput, true, 1, "", true, nullptr},
        {"closed output that killed", Stop::ClosedOutput, false, SIGPIPE, "", true, "signal 13"},
        {"closed output is no stop", Stop::ClosedOutput, true, 141, "", true, "exit status 141"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOutcome run;
        run.exited = c.exited;
        run.exit_code = c.exited ? c.code : -1;
        run.signal = c.exited ? 0 : c.code;
        run.err = c.err;
        run.out_closed = c.out_closed;
        const Judgement j =
            judge(part, {1, 2}, std::nullopt, false, false, {}, false, flash, flash, run, c.stop);
        if (c.expected == nullptr) {
            EXPECT_TRUE(j.violations.empty()) << j.violations.front();
        } else {
            ASSERT_FALSE(j.violations.empty());
            EXPECT_NE(j.violations.front().find(c.expected), std::string::npos)
                << j.violations.front();
        }
    }
}

TEST(Scenarios, TheSameSeedDrawsTheSameScenario) {
    Options options;
    options.seed = 7;
    for (uint64_t i = 0; i < 50; ++i) {
        const Scenario a = make_scenario(options, i);
        const Scenario b = make_scenario(options, i);
        EXPECT_EQ(a.describe(), b.describe());
        EXPECT_EQ(image_bytes(a), image_bytes(b));
    }
}

}  // namespace
}  // namespace campaign
