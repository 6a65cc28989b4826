// SPDX-License-Identifier: MIT
// The live progress line, seen through a pseudo-terminal as an operator sees it.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_harness.h"

namespace {

using hsflash_test::pattern;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

// hsflash-emu with standard output on a raw pseudo-terminal (no line-end translation), so the
// bytes read are the bytes written; standard error goes to a pipe.
RunResult run_on_terminal(const std::vector<std::string>& args, const std::string& emuSettings) {
    RunResult result;
    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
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
    for (;;) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) {
            result.out.append(chunk, static_cast<size_t>(n));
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

}  // namespace
