// SPDX-License-Identifier: MIT
#include "tests/campaign/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

extern char** environ;

namespace campaign {
namespace {

// Enough for every console account of a finite run; a run that retries for ever keeps its
// first and last lines.
constexpr size_t kHeadLimit = 4u << 20;
constexpr size_t kTailKeep = 64u << 10;
constexpr char kCut[] = "\n[... output cut ...]\n";

struct Capture {
    std::string text;
    std::string tail;
    bool cut = false;

    void add(const char* data, size_t n) {
        if (!cut && text.size() + n <= kHeadLimit) {
            text.append(data, n);
            return;
        }
        cut = true;
        tail.append(data, n);
        if (tail.size() > 2 * kTailKeep)
            tail.erase(0, tail.size() - kTailKeep);
    }
    std::string finish() {
        if (!cut)
            return std::move(text);
        if (tail.size() > kTailKeep)
            tail.erase(0, tail.size() - kTailKeep);
        return text + kCut + tail;
    }
};

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& [key, value] : env) {
            if (entry.compare(0, key.size() + 1, key + "=") == 0)
                replaced = true;
        }
        if (!replaced)
            out.push_back(entry);
    }
    for (const auto& [key, value] : env)
        out.push_back(key + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildResult run_child(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      int time_limit_ms, const ChildStop& stop) {
    ChildResult result;
    // Close-on-exec, so that children spawned by other threads do not hold these pipes open.
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return result.err = std::string("pipe: ") + strerror(errno), result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result.err = std::string("pipe: ") + strerror(errno), result;
    }

    std::vector<std::string> argv_strings{exe};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = environment_with(env);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The stop signals at their defaults, however the campaign was started: under nohup, or as
    // a script's background job, they would be ignored, and the child rightly keeps them so.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGHUP, SIGTERM, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = std::string("posix_spawn: ") + strerror(spawned);
        return result;
    }
    result.started = true;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    Capture out;
    Capture err;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    Capture* captures[2] = {&out, &err};
    int open_streams = 2;
    char buffer[65536];
    std::optional<Clock::time_point> signal_at;  // set once standard output has begun
    size_t out_bytes = 0;
    if (stop.close_out_after == 0) {
        close(fds[0].fd);
        fds[0].fd = -1;
        --open_streams;
        result.out_closed = true;
    }
    while (open_streams > 0) {
        const auto now = Clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0 && !result.timed_out) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        if (signal_at && !result.signal_sent && !result.timed_out) {
            if (now >= *signal_at) {
                // Not yet reaped, so the pid is still this child's even if it has just ended.
                kill(pid, stop.signal);
                result.signal_sent = true;
            } else {
                left = std::min<long long>(
                    left, std::chrono::duration_cast<std::chrono::milliseconds>(*signal_at - now)
                                  .count() +
                              1);
            }
        }
        const int ready = poll(fds, 2, result.timed_out ? 1000 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                captures[i]->add(buffer, static_cast<size_t>(n));
                if (i == 0) {
                    out_bytes += static_cast<size_t>(n);
                    if (stop.signal != 0 && !signal_at)
                        signal_at = Clock::now() + std::chrono::microseconds(stop.after_us);
                    if (out_bytes >= stop.close_out_after) {
                        close(fds[i].fd);
                        fds[i].fd = -1;
                        --open_streams;
                        result.out_closed = true;
                    }
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0)
            close(p.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = out.finish();
    result.err = err.finish();
    return result;
}

}  // namespace campaign
