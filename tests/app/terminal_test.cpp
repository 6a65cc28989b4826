// SPDX-License-Identifier: MIT
// The live progress line, seen through a pseudo-terminal as an operator sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_harness.h"

namespace {

using hsflash_test::pattern;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

// A change of the window's size while the program runs: once `after` has been read from the
// terminal, it becomes `columns` wide and the program gets SIGWINCH, as from a terminal window.
// The run goes on the virtual clock and may be far ahead of what has been read, so the program
// is stopped while the window changes: `resizedAt` is how much it had written by then, and all
// it writes after that offset comes after its SIGWINCH handler ran.
struct Resize {
    std::string after;
    unsigned short columns = 0;
};

struct TerminalRun : RunResult {
    size_t resizedAt = 0;  // with a Resize: how much of `out` was written before it
};

// hsflash-emu with standard output on a raw pseudo-terminal (no line-end translation), so the
// bytes read are the bytes written; standard error goes to a pipe. `columns` 0: a terminal that
// does not say its size.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& emuSettings,
                            unsigned short columns = 0, const Resize& resize = {}) {
    TerminalRun result;
    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (openpty(&master, &slave, nullptr, &raw, &size) != 0) {
        result.err = "openpty failed";
        return result;
    }
    int errPipe[2];
    if (pipe(errPipe) != 0) {
        result.err = "pipe failed";
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(master);
        close(slave);
        close(errPipe[0]);
        close(errPipe[1]);
        setenv("HSFLASH_EMU", emuSettings.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(hsflash_test::hsflash_emu_path())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    close(errPipe[1]);
    char chunk[4096];
    bool resized = resize.after.empty();
    for (;;) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) {
            result.out.append(chunk, static_cast<size_t>(n));
            if (!resized && result.out.find(resize.after) != std::string::npos) {
                kill(pid, SIGSTOP);
                int stopped = 0;
                while (waitpid(pid, &stopped, WUNTRACED) < 0 && errno == EINTR) {
                }
                // Whatever it wrote before the stop is in the terminal now: take it all.
                const int flags = fcntl(master, F_GETFL);
                fcntl(master, F_SETFL, flags | O_NONBLOCK);
                for (ssize_t more; (more = read(master, chunk, sizeof chunk)) > 0;)
                    result.out.append(chunk, static_cast<size_t>(more));
                fcntl(master, F_SETFL, flags);
                result.resizedAt = result.out.size();
                size.ws_col = resize.columns;
                ioctl(master, TIOCSWINSZ, &size);
                kill(pid, SIGWINCH);
                kill(pid, SIGCONT);
                resized = true;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    for (ssize_t n; (n = read(errPipe[0], chunk, sizeof chunk)) > 0;)
        result.err.append(chunk, static_cast<size_t>(n));
    close(master);
    close(errPipe[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

// What a phase prints from its heading to its result: on a terminal no dot, and the last
// drawing of the live line is the complete bar with the result text behind it.
std::string phase(const std::string& out, const std::string& heading, const std::string& result) {
    const size_t start = out.find(heading);
    if (start == std::string::npos)
        return "";
    const size_t end = out.find(result, start);
    if (end == std::string::npos)
        return "";
    return out.substr(start, end + result.size() - start);
}

std::string last_drawing(const std::string& text) {
    const size_t cr = text.rfind('\r');
    return cr == std::string::npos ? "" : text.substr(cr + 1);
}

// What a terminal of `columns` shows after `bytes` (with the usual output processing, so a
// line end also returns the cursor), and whether a character ever went past the right edge.
struct Screen {
    std::vector<std::string> rows{""};
    bool wrapped = false;
};

Screen show(const std::string& bytes, size_t columns) {
    Screen screen;
    size_t row = 0;
    size_t column = 0;
    const auto newRow = [&] {
        ++row;
        column = 0;
        if (screen.rows.size() <= row)
            screen.rows.emplace_back();
    };
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            newRow();
        } else if (c == '\b') {
            column -= column > 0 ? 1 : 0;
        } else {
            if (column >= columns) {
                screen.wrapped = true;
                newRow();
            }
            std::string& line = screen.rows[row];
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (std::string& line : screen.rows)
        line.erase(line.find_last_not_of(' ') + 1);
    return screen;
}

std::string from_erase(const std::string& out) {
    const size_t start = out.find("Erasing    :\n");
    return start == std::string::npos ? "" : out.substr(start);
}

// The screen's rows from the first phase's heading on: each heading, then its one line.
std::vector<std::string> phase_rows(const Screen& screen) {
    for (size_t i = 0; i < screen.rows.size(); ++i) {
        if (screen.rows[i] == "Erasing    :")
            return std::vector<std::string>(screen.rows.begin() + static_cast<long>(i),
                                            screen.rows.end());
    }
    return {};
}

TEST(TerminalTest, EachPhaseShowsOneLiveLineInPlaceOfItsDots) {
    // 70000 bytes from 0x080000: two sectors, 69 KiB, a dot row on each phase elsewhere.
    TempFile file(pattern(70000));
    const RunResult r = run_on_terminal({file.path()}, "chip=W25Q16");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const std::string account =
        "Sending headstage programming command... \n\nWaiting for headstage...\nHeadstage "
        "detected\n\nProgramming External Flash Memory with \"" +
        file.path() +
        "\".\nFound Winbond Flash (Pages=8192, Page Size=256 bytes, 16777216 bits).\n\nWriting "
        "bitfile to flash address 0x080000.\n";
    EXPECT_EQ(r.out.substr(0, account.size()), account);

    struct Phase {
        const char* heading;
        const char* result;
        const char* complete;
    };
    const Phase phases[] = {
        {"Erasing    :\n", "Ok\n", "[##############################] 2/2 sectors 100% "},
        {"Programming :\n", "Ok\n", "[##############################] 69/69 KiB 100% "},
        {"Verifying  :\n", "Pass\n", "[##############################] 69/69 KiB 100% "},
    };
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.heading);
        const std::string text = phase(r.out, p.heading, p.result);
        ASSERT_FALSE(text.empty()) << r.out;
        const std::string line = text.substr(std::string(p.heading).size());
        EXPECT_EQ(line.find('.'), std::string::npos) << "no progress dot: " << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        const std::string last = last_drawing(line);
        EXPECT_EQ(last.substr(0, std::string(p.complete).size()), p.complete) << last;
        // Elapsed time, then the result text on the same line.
        EXPECT_TRUE(last.size() > 6 &&
                    last.compare(last.size() - std::string(p.result).size() - 1, 1, " ") == 0)
            << last;
    }
    // The first drawing of the erase is the empty bar with no estimate yet.
    EXPECT_NE(r.out.find("Erasing    :\n\r[------------------------------] 0/2 sectors   0% 0:00, "
                         "--:-- left"),
              std::string::npos)
        << r.out;
}

TEST(TerminalTest, AMessageInsideAPhaseStartsOnALineOfItsOwn) {
    // The second page differs: the verification's message comes while its line is live.
    TempFile file(pattern(70000));
    const RunResult r = run_on_terminal({file.path()}, "chip=W25Q16;flip=0x080123:0x10");
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    const std::string text = phase(r.out, "Verifying  :\n", "Failed (@ Page: 2049)\n");
    ASSERT_FALSE(text.empty()) << r.out;
    const size_t message = text.find("Error in Verify: first byte of data [0x");
    ASSERT_NE(message, std::string::npos) << text;
    EXPECT_EQ(text[message - 1], '\n') << "the live line is ended first: " << text;
    // The line is drawn again below the message, and the result follows it.
    EXPECT_EQ(last_drawing(text).substr(0, 1), "[") << text;
    EXPECT_NE(r.err.find("hsflash-emu: verification: the first byte that differs is at address "
                         "0x080123"),
              std::string::npos);
}

TEST(TerminalTest, NotATerminalKeepsTheDots) {
    TempFile file(pattern(70000));
    const RunResult r = hsflash_test::run_executable(
        hsflash_test::hsflash_emu_path(), {file.path()}, {{"HSFLASH_EMU", "chip=W25Q16"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_NE(r.out.find("Erasing    :\n..Ok\nProgramming :\n..Ok\nVerifying  :\n..Pass\n"),
              std::string::npos)
        << r.out;
}

TEST(TerminalTest, TheLineFitsTheTerminalsWidth) {
    TempFile file(pattern(70000));
    const struct {
        unsigned short columns;
        const char* programmed;  // the programming phase's line at the end
    } cases[] = {
        // A narrower bar first, then the estimate and the time left out as the width needs.
        {40, R"(\[#{10,30}\] 69/69 KiB 100% \d+:\d\d Ok)"},
        {200, R"(\[#{30}\] 69/69 KiB 100% \d+:\d\d Ok)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const RunResult r = run_on_terminal({file.path()}, "chip=W25Q16", c.columns);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The account's own lines may be wider than the window; the phases' lines are not.
        const std::vector<std::string> rows = phase_rows(show(r.out, c.columns));
        EXPECT_FALSE(show(from_erase(r.out), c.columns).wrapped) << r.out;
        ASSERT_EQ(rows.size(), 7u) << r.out;
        EXPECT_EQ(rows[0], "Erasing    :");
        EXPECT_TRUE(std::regex_match(rows[1], std::regex(R"(\[#+\] 2/2 sectors 100% .* Ok)")))
            << rows[1];
        EXPECT_EQ(rows[2], "Programming :");
        EXPECT_TRUE(std::regex_match(rows[3], std::regex(c.programmed))) << rows[3];
        EXPECT_EQ(rows[4], "Verifying  :");
        EXPECT_TRUE(std::regex_match(rows[5], std::regex(R"(\[#+\] 69/69 KiB 100% .* Pass)")))
            << rows[5];
        EXPECT_EQ(rows[6], "");
        for (const std::string& row : rows)
            EXPECT_LT(row.size(), c.columns) << row;
    }
}

TEST(TerminalTest, AWindowMadeNarrowerDuringTheRunGetsLinesThatFitIt) {
    // 1 MiB: the window shrinks during the erase, long before verification begins.
    TempFile file(pattern(1 << 20));
    TerminalRun r;
    size_t verifying = std::string::npos;
    // On a busy host the whole run can be written before its first line is read; then the
    // window changed too late for this run, and it is made again.
    for (int attempt = 0; attempt < 5 && verifying == std::string::npos; ++attempt) {
        r = run_on_terminal({file.path()}, "chip=W25Q16", 200, Resize{"Erasing    :\n", 40});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        verifying = r.out.find("Verifying  :\n", r.resizedAt);
    }
    if (verifying == std::string::npos)
        GTEST_SKIP() << "every run had reached verification before the window changed";
    const Screen screen = show(r.out.substr(verifying), 40);
    EXPECT_FALSE(screen.wrapped) << r.out.substr(verifying);
    ASSERT_EQ(screen.rows.size(), 3u) << r.out.substr(verifying);
    EXPECT_TRUE(std::regex_match(screen.rows[1],
                                 std::regex(R"(\[#{10,30}\] 1024/1024 KiB 100%( \d+:\d\d)? Pass)")))
        << screen.rows[1];
}

// A phase that fails shows on its bar what it did before the failure.
TEST(TerminalTest, AFailedPhaseShowsWhatWasDone) {
    TempFile file(pattern(70000));
    const struct {
        const char* emu;
        const char* heading;
        const char* result;
        const char* done;
    } cases[] = {
        // The first sector never finishes: none erased.
        {"chip=W25Q16;stuck_busy=erase", "Erasing    :\n", "Failed Erasing Flash.\n",
         "] 0/2 sectors   0% "},
        // The first page never finishes: none written.
        {"chip=W25Q16;stuck_busy=program", "Programming :\n", "Failed (@ Page: 2048)\n",
         "] 0/69 KiB   0% "},
        // Page 43 of the image differs: 43 pages matched, 10 KiB.
        {"chip=W25Q16;flip=0x082B00:0x10", "Verifying  :\n", "Failed (@ Page: 2091)\n",
         "] 10/69 KiB  14% "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.emu);
        const RunResult r = run_on_terminal({file.path()}, c.emu, 80);
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        const std::string text = phase(r.out, c.heading, c.result);
        ASSERT_FALSE(text.empty()) << r.out;
        const std::string last = last_drawing(text);
        EXPECT_NE(last.find(c.done), std::string::npos) << last;
        EXPECT_FALSE(show(from_erase(r.out), 80).wrapped) << r.out;
    }
}

}  // namespace
