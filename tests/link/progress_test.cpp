// SPDX-License-Identifier: MIT
// The progress of a phase: the row of dots when standard output is no terminal, and on a
// terminal (80 columns here, as when the width cannot be read) one live line that is redrawn
// only when what it shows changes, on the emulator's clock.
#include "link/progress.h"

#include <string>
#include <vector>

#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

// The drawings in what was printed: each begins with a carriage return. The blanks and
// backspaces that clear what a longer drawing before it left are taken off.
std::vector<std::string> drawings(const std::string& out) {
    std::vector<std::string> lines;
    for (char c : out) {
        if (c == '\r') {
            lines.emplace_back();
        } else if (!lines.empty() && c != '\b') {
            lines.back() += c;
        }
    }
    for (std::string& line : lines) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
    }
    return lines;
}

class ProgressTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        emu::configure({});
    }
    void TearDown() override {
        Progress_SetTerminal(false);
        LinkTest::TearDown();
    }
    static void after_seconds(uint64_t seconds) { emu::clock().advance(seconds * emu::kSecond); }
    // Chosen while standard output is captured, so the width is the 80 columns of a terminal
    // that does not tell it, whatever the test runs in.
    static void on_terminal() {
        console_of([] { Progress_SetTerminal(true); });
    }
};

TEST_F(ProgressTest, WithoutATerminalOnlyTheDotsArePrinted) {
    Progress_SetTerminal(false);
    EXPECT_FALSE(Progress_OnTerminal());
    const std::string out = console_of([] {
        Progress_Begin(3, "sectors");
        for (uint64_t done = 1; done <= 3; ++done) {
            Progress_Dot();
            Progress_Advance(done);
        }
        Progress_End(2);
        Progress_Break();
    });
    EXPECT_EQ(out, "...");
    EXPECT_EQ(console_of([] { Progress_Abort(); }), "") << "no open row to end";
    EXPECT_EQ(console_of([] {
                  Progress_Begin(3, "sectors");
                  Progress_Dot();
                  Progress_Abort();
              }),
              ".\n")
        << "a stop ends the open row";
}

// One row per step: the clock moves on, `done` units are reported, and the line drawn (empty:
// nothing is drawn, since neither the percentage nor the elapsed second changed).
TEST_F(ProgressTest, TheLiveLineCountsEstimatesAndIsRedrawnOnlyWhenItChanges) {
    on_terminal();
    ASSERT_TRUE(Progress_OnTerminal());
    EXPECT_EQ(console_of([] { Progress_Begin(4, "sectors"); }),
              "\r[------------------------------] 0/4 sectors   0% 0:00, --:-- left");
    struct Step {
        uint64_t seconds;
        uint64_t done;
        const char* line;
    };
    const Step steps[] = {
        {10, 1, "[#######-----------------------] 1/4 sectors  25% 0:10, 0:30 left"},
        {0, 1, ""},
        {0, 1, ""},
        {50, 2, "[###############---------------] 2/4 sectors  50% 1:00, 1:00 left"},
        {3600, 3, "[######################--------] 3/4 sectors  75% 1:01:00, 20:20 left"},
        {0, 4, "[##############################] 4/4 sectors 100% 1:01:00"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        after_seconds(step.seconds);
        const std::string out = console_of([&] { Progress_Advance(step.done); });
        if (step.line[0] == '\0') {
            EXPECT_EQ(out, "");
            continue;
        }
        const std::vector<std::string> drawn = drawings(out);
        ASSERT_EQ(drawn.size(), 1u) << out;
        EXPECT_EQ(drawn[0], step.line);
        EXPECT_EQ(out.find('\n'), std::string::npos);
    }
    // The end leaves room for the result text ("Ok") behind the complete line.
    EXPECT_EQ(console_of([] { Progress_End(Progress_TextColumns("%s", "Ok")); }),
              "\r[##############################] 4/4 sectors 100% 1:01:00 ");
}

TEST_F(ProgressTest, AFailedPhaseEndsWithWhatWasDone) {
    on_terminal();
    console_of([] { Progress_Begin(4, "KiB"); });
    after_seconds(5);
    console_of([] { Progress_Advance(1); });
    const std::vector<std::string> drawn = drawings(console_of([] { Progress_End(6); }));
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], "[#######-----------------------] 1/4 KiB  25% 0:05");
}

// A message in the middle of a phase: the line is ended first, and drawn anew below it at the
// next report, even when that report changes nothing on it.
TEST_F(ProgressTest, ABreakEndsTheLineAndTheNextReportDrawsItAgain) {
    on_terminal();
    console_of([] { Progress_Begin(2, "sectors"); });
    EXPECT_EQ(console_of([] { Progress_Break(); }), "\n");
    EXPECT_EQ(console_of([] { Progress_Break(); }), "") << "no line stands";
    EXPECT_EQ(console_of([] { Progress_Advance(0); }),
              "\r[------------------------------] 0/2 sectors   0% 0:00, --:-- left");
    EXPECT_EQ(console_of([] { Progress_Abort(); }), "\n");
    EXPECT_EQ(console_of([] { Progress_Advance(1); }), "") << "the aborted phase is over";
}

TEST(ProgressText, ColumnsAreThoseOfThePrintedText) {
    EXPECT_EQ(Progress_TextColumns("%s", "Ok"), 2u);
    EXPECT_EQ(Progress_TextColumns("Fail at page %u", 12345u), 18u);
    EXPECT_EQ(Progress_TextColumns("%s", ""), 0u);
}

}  // namespace
}  // namespace linktest
