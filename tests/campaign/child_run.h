// SPDX-License-Identifier: MIT
// One child process under a time limit, both console streams captured through pipes. A child
// that prints without end (a headstage that never answers) is cut off at the limit, and only a
// bounded head and tail of what it printed is kept.
#ifndef HSFLASH_TESTS_CAMPAIGN_CHILD_RUN_H
#define HSFLASH_TESTS_CAMPAIGN_CHILD_RUN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace campaign {

struct ChildResult {
    bool started = false;      // false: the spawn itself failed (reason in err)
    bool exited = false;       // ended by exit(), not by a signal
    int exit_code = -1;        // when exited
    int signal = 0;            // the signal that ended it, when not exited
    bool timed_out = false;    // killed at the time limit
    std::string out;           // standard output (head and tail when it was very long)
    std::string err;           // standard error, likewise
    bool signal_sent = false;  // the stop's signal went out while the child ran
    bool out_closed = false;   // standard output's reader went away before the child ended
};

// A stop from outside at a moment of the run: `signal` sent `after_us` after the child's first
// byte on standard output (its handlers are in place by then), or standard output closed once
// `close_out_after` bytes of it have been read.
struct ChildStop {
    int signal = 0;
    uint32_t after_us = 0;
    size_t close_out_after = SIZE_MAX;
};

// Runs `exe` with `args`, the environment being this process's with `env` set on top. Standard
// input is /dev/null. Safe to call from several threads at once.
ChildResult run_child(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      int time_limit_ms, const ChildStop& stop = {});

}  // namespace campaign

#endif  // HSFLASH_TESTS_CAMPAIGN_CHILD_RUN_H
