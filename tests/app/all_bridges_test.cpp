// SPDX-License-Identifier: MIT
// --all through the real hsflash-emu executable over several emulated bridges: one child run
// per bridge, each account behind its serial, one summary, and a stop that reaches them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_harness.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/emu/os_files.h"

extern char** environ;
#endif

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::read_whole_file;
using hsflash_test::run_executable;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

RunResult run(const std::vector<std::string>& args, const std::string& emu) {
    return run_executable(hsflash_test::hsflash_emu_path(), args, {{"HSFLASH_EMU", emu}});
}

#ifdef _WIN32

TEST(AllBridges, IsRefusedOnWindowsWithALine) {
    TempFile file(pattern(1000));
    const RunResult r = run({"--all", file.path()}, "chip=W25Q16");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "hsflash-emu: option '--all' is not available on Windows: program each bridge with "
              "'--serial SERIAL' ('--list' names them)\n");
}

#else

constexpr size_t kImageTrailer = 24;
constexpr size_t kBitFileSize = 70000;

struct Bridge {
    const char* serial;
    const char* chip;
    size_t flashSize;
    size_t start;       // the default start page's address
    const char* extra;  // more HSFLASH_EMU items for it
};

// Three bridges with three families; the images live in `dir`.
std::string bench(const std::vector<Bridge>& bridges, const std::string& dir) {
    std::string text;
    for (const Bridge& b : bridges) {
        text += std::string("serial=") + b.serial + ";chip=" + b.chip + ";image=" + dir + "/" +
                b.serial + ".img;" + b.extra;
    }
    return text;
}

// The flash as a good run leaves it: the image at its start, the rest erased but for the
// closing page's tail (its padding is the family's business).
bool programmed(const Bridge& b, const std::string& dir, const Bytes& bits) {
    const Bytes image = read_whole_file(dir + "/" + b.serial + ".img");
    if (image.size() != b.flashSize + kImageTrailer)
        return false;
    const auto start = image.begin() + static_cast<std::ptrdiff_t>(b.start);
    const auto end = image.begin() + static_cast<std::ptrdiff_t>(b.flashSize);
    const auto tail = start + static_cast<std::ptrdiff_t>((bits.size() + 255) / 256 * 256);
    auto erased = [](uint8_t x) { return x == 0xFF; };
    return std::equal(bits.begin(), bits.end(), start) &&
           std::all_of(image.begin(), start, erased) && std::all_of(tail, end, erased);
}

// Standard output lines that start with `prefix`, without it.
std::string lines_of(const std::string& out, const std::string& prefix) {
    std::istringstream in(out);
    std::string result;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0)
            result += line.substr(prefix.size()) + "\n";
    }
    return result;
}

// The summary: the lines after the last empty line.
std::vector<std::string> summary(const std::string& out) {
    const size_t at = out.rfind("\n\n");
    std::istringstream in(at == std::string::npos ? "" : out.substr(at + 2));
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) {
        // Every column but the time, whose figure is the host's.
        rows.push_back(line.substr(0, line.find_last_not_of("0123456789. s") + 1));
    }
    return rows;
}

const std::vector<Bridge> kBridges = {
    {"HS000001", "W25Q16", 2u << 20, 0x080000, ""},
    {"HS000002", "IS25LP128", 16u << 20, 0x400000, ""},
    {"HS000003", "SST25VF032B", 4u << 20, 0x400000, ""},
};

TEST(AllBridges, EveryBridgeIsProgrammedWithItsOwnAccountThenOneSummary) {
    const Bytes bits = pattern(kBitFileSize, 7);
    TempFile file(bits);
    // The SST part's default start is its end, so all three take the image at page 2048.
    std::vector<Bridge> bridges = kBridges;
    for (Bridge& b : bridges)
        b.start = 0x080000;
    const RunResult r = run({"--all", file.path(), "2048"}, bench(bridges, file.dir()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const Bridge& b : bridges) {
        SCOPED_TRACE(b.serial);
        EXPECT_TRUE(programmed(b, file.dir(), bits));
        // Its account is the one a run of its own prints.
        const RunResult alone = run({file.path(), "2048"}, std::string("chip=") + b.chip);
        EXPECT_EQ(lines_of(r.out, std::string(b.serial) + ": "), alone.out);
    }
    EXPECT_EQ(summary(r.out),
              (std::vector<std::string>{
                  "serial          part                    result              time",
                  "HS000001        Winbond 2 MiB           passed",
                  "HS000002        ISSI 16 MiB             passed",
                  "HS000003        SST 4 MiB               passed",
              }));
}

TEST(AllBridges, OneFaultyHeadstageFailsTheWholeButNotTheOthers) {
    const Bytes bits = pattern(kBitFileSize, 8);
    TempFile file(bits);
    std::vector<Bridge> bridges = kBridges;
    bridges[2].chip = "W25Q80";
    bridges[2].flashSize = 1u << 20;
    bridges[2].start = 0x080000;
    // The second one reads one byte of the image back wrong.
    bridges[1].extra = "flip=0x400100:0x01;";
    const RunResult r = run({"--all", file.path()}, bench(bridges, file.dir()));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(programmed(bridges[0], file.dir(), bits));
    EXPECT_TRUE(programmed(bridges[2], file.dir(), bits));
    EXPECT_NE(r.out.find("HS000002: Failed (@ Page: 16385)\n"), std::string::npos) << r.out;
    // Its lines on standard error keep the program's name first.
    EXPECT_NE(r.err.find("hsflash-emu: HS000002: verification: the first byte that differs is at "
                         "address 0x400100"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("hsflash-emu: 1 of 3 bridges failed: HS000002\n"), std::string::npos)
        << r.err;
    const std::vector<std::string> rows = summary(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[1], "HS000001        Winbond 2 MiB           passed");
    EXPECT_EQ(rows[2], "HS000002        ISSI 16 MiB             failed");
    EXPECT_EQ(rows[3], "HS000003        Winbond 1 MiB           passed");
}

TEST(AllBridges, NoBridgeAttachedIsAFailureWithALine) {
    TempFile file(pattern(1000));
    const RunResult r = run({"--all", file.path()}, "nodevice");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "hsflash-emu: no bridge \"Morvalentics MCU A\" is attached; nothing was done\n");
    // A bad file is told once, before any bridge is touched.
    const RunResult missing = run({"--all", file.path() + ".missing"}, "chip=W25Q16");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("Cannot open file\n", 0), 0u) << missing.err;
}

// FTDI's library lists a channel that another process holds without its serial number: no run
// can be started for it, and it may be a headstage, so the whole fails.
TEST(AllBridges, BridgeBusyElsewhereAndListedWithoutSerialCountsAsFailed) {
    const Bytes bits = pattern(kBitFileSize, 5);
    TempFile file(bits);
    const std::string held = file.dir() + "/HS000002.img";
    const int lock = open((held + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_TRUE(lock >= 0 && lock_image(lock));
    std::vector<Bridge> bridges = {kBridges[0], kBridges[1]};
    bridges[1].extra = "busy_listed_blank;";
    const RunResult r = run({"--all", file.path()}, bench(bridges, file.dir()));
    close(lock);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(programmed(bridges[0], file.dir(), bits));
    EXPECT_EQ(r.err,
              "hsflash-emu: an FT2232H channel is open in another process and listed without "
              "serial number: it may be a headstage bridge, and it is left out\n"
              "hsflash-emu: 1 of 2 bridges failed: unknown\n");
    const std::vector<std::string> rows = summary(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_EQ(rows[1], "HS000001        Winbond 2 MiB           passed");
    EXPECT_EQ(rows[2], "unknown         -                       busy elsewhere");
}

// Ctrl-C at the terminal goes to the foreground process group: here the signal goes to the
// parent alone, which passes it on once to each child; each cleans up and says so.
TEST(AllBridges, StopReachesEveryChildOnceAndEachCleansUp) {
    TempFile file(pattern(kBitFileSize));
    std::string emu;
    for (const Bridge& b : kBridges) {
        // Headstages that never answer the programming command: the runs wait until stopped.
        emu += std::string("serial=") + b.serial + ";chip=" + b.chip + ";image=" + file.dir() +
               "/" + b.serial + ".img;ready_delay_ms=1000000000;";
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("HSFLASH_EMU=", 0) != 0)
            env_text.push_back(*e);
    }
    env_text.push_back("HSFLASH_EMU=" + emu);
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = hsflash_test::hsflash_emu_path();
    std::string all = "--all";
    std::string path = file.path();
    char* argv[] = {exe.data(), all.data(), path.data(), nullptr};
    const std::string errPath = file.dir() + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // Once every child waits for its headstage, the stop.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto waiting = [&] {
        size_t n = 0;
        for (size_t at = 0;
             (at = seen.find(": Waiting for headstage...\n", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    while (waiting() < kBridges.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, static_cast<size_t>(n));
        }
    }
    ASSERT_EQ(waiting(), kBridges.size()) << seen;
    kill(pid, SIGINT);
    // The rest, to the end: the children's last lines and the summary.
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);

    const Bytes errBytes = read_whole_file(errPath);
    const std::string err(errBytes.begin(), errBytes.end());
    for (const Bridge& b : kBridges) {
        SCOPED_TRACE(b.serial);
        EXPECT_NE(err.find(std::string("hsflash-emu: ") + b.serial +
                           ": interrupted before the flash was written (SIGINT): the flash was "
                           "not changed\n"),
                  std::string::npos)
            << err;
    }
    EXPECT_NE(err.find("hsflash-emu: stopped (SIGINT): each bridge's account above says what its "
                       "flash holds\n"),
              std::string::npos);
    const std::vector<std::string> rows = summary(seen);
    ASSERT_EQ(rows.size(), 4u) << seen;
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].substr(40), "stopped (SIGINT)") << rows[i];
}

#endif

}  // namespace
