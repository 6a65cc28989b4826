// SPDX-License-Identifier: MIT
// A headstage that never answers: the program waits or retries for as long as it runs, and the
// emulator's memory must stay flat all that time, with or without a trace file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_harness.h"

extern char** environ;

namespace {

// Resident memory of a running process, in KiB; -1 when it is gone.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

pid_t spawn_emu(const std::string& bit_file, const std::string& emu) {
    std::vector<std::string> env_text;
    std::string asan_options = "ASAN_OPTIONS=";
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string item(*e);
        if (item.rfind("ASAN_OPTIONS=", 0) == 0)
            asan_options = item + ":";
        else if (item.rfind("HSFLASH_EMU=", 0) != 0)
            env_text.push_back(item);
    }
    env_text.push_back("HSFLASH_EMU=" + emu);
    // Under AddressSanitizer freed blocks are held back in a quarantine of up to 256 MB, which
    // would read as growth here; without it the resident size shows what the program keeps.
    // Other builds ignore the variable.
    env_text.push_back(asan_options + "quarantine_size_mb=0");
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = hsflash_test::hsflash_emu_path();
    std::string file = bit_file;
    char* argv[] = {exe.data(), file.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(SilentHeadstage, EmulatorMemoryStaysFlatWhileTheProgramWaits) {
    hsflash_test::TempFile file(hsflash_test::pattern(70000));
    struct Case {
        const char* name;
        std::string emu;
        pid_t pid = -1;
        long settled_kib = 0;
        long largest_kib = 0;
    };
    std::vector<Case> cases = {
        // Every frame after the handshake lost: "No bytes received, retrying..." for ever.
        {"every transfer lost", "fault=noreply:1:4294967295"},
        {"every transfer lost, traced", "fault=noreply:1:4294967295;trace=/dev/null"},
        // The ready byte never comes: the handshake polls for ever.
        {"never ready", "ready_delay_ms=1000000000"},
    };
    for (Case& c : cases) {
        c.pid = spawn_emu(file.path(), c.emu);
        ASSERT_GT(c.pid, 0) << c.name;
    }
    using namespace std::chrono_literals;
    // Start-up and the first transfers settle first; from then on nothing may pile up. Before
    // the emulator kept its events only for tests, this grew by about 1 GB a second.
    std::this_thread::sleep_for(500ms);
    for (Case& c : cases)
        c.largest_kib = c.settled_kib = resident_kib(c.pid);
    for (int sample = 0; sample < 10; ++sample) {
        std::this_thread::sleep_for(250ms);
        for (Case& c : cases)
            c.largest_kib = std::max(c.largest_kib, resident_kib(c.pid));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(c.settled_kib, 0) << "the run ended instead of waiting";
        EXPECT_GT(resident_kib(c.pid), 0) << "the run ended instead of waiting";
        EXPECT_LE(c.largest_kib - c.settled_kib, 2048) << "KiB grown in 2.5 s";
        kill(c.pid, SIGKILL);
        int status = 0;
        waitpid(c.pid, &status, 0);
    }
}

}  // namespace
