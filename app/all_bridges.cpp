// SPDX-License-Identifier: MIT
#include "app/all_bridges.h"

#include <cstdlib>

#include "app/bit_image.h"
#include "link/bridge_list.h"
#include "link/diagnostics.h"

#ifdef _WIN32

// The command line refuses --all on Windows before it gets here.
int RunAllBridges(const CommandLine&, const char*) {
    Diag_Line("option '--all' is not available on Windows");
    return 1;
}

#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// The signals that stop a run; each child has its own handling of them.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_signals = 0;  // how many stop signals arrived
volatile sig_atomic_t g_lastSignal = 0;

extern "C" void onSignal(int signal) {
    g_lastSignal = signal;
    g_signals = g_signals + 1;
}

using Clock = std::chrono::steady_clock;

// One child's console stream, cut into lines as they arrive.
struct Stream {
    int fd = -1;
    std::string pending;  // the start of a line whose end has not come yet
};

struct Child {
    std::string serial;
    pid_t pid = -1;
    Stream out;
    Stream err;
    std::string part = "-";  // from the account's identification line
    std::string startError;  // why it could not be started
    bool unnamed = false;    // listed busy without a serial: no run can be started for it
    int waitStatus = 0;
    Clock::time_point started;
    Clock::time_point ended;
};

void writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t size = text.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// "Found ISSI Flash (Pages=65536, Page Size=256 bytes, ...)." gives "ISSI 16 MiB".
void notePart(Child& child, const std::string& line) {
    const char kFound[] = "Found ";
    const char kFlash[] = " Flash (Pages=";
    const size_t flash = line.find(kFlash);
    if (line.rfind(kFound, 0) != 0 || flash == std::string::npos)
        return;
    unsigned long long pages = 0;
    unsigned long long pageSize = 0;
    if (sscanf(line.c_str() + flash + strlen(kFlash), "%llu, Page Size=%llu", &pages, &pageSize) !=
        2)
        return;
    const unsigned long long kib = pages * pageSize / 1024;
    char size[32];
    if (kib >= 1024) {
        snprintf(size, sizeof size, " %llu MiB", kib / 1024);
    } else {
        snprintf(size, sizeof size, " %llu KiB", kib);
    }
    child.part = line.substr(strlen(kFound), flash - strlen(kFound)) + size;
}

// One whole line of a child: standard output lines get the serial in front; standard error
// lines keep the program's name first, the serial behind it.
void emitLine(Child& child, bool isErr, const std::string& line) {
    if (!isErr) {
        notePart(child, line);
        writeAll(STDOUT_FILENO, child.serial + ": " + line + "\n");
        return;
    }
    const std::string name = std::string(Diag_ProgramName()) + ": ";
    const std::string rest = line.rfind(name, 0) == 0 ? line.substr(name.size()) : line;
    writeAll(STDERR_FILENO, name + child.serial + ": " + rest + "\n");
}

// Reads what is there; false at the end of the stream (what is left of a line is shown).
bool drain(Child& child, bool isErr) {
    Stream& stream = isErr ? child.err : child.out;
    char buffer[4096];
    const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0) {
        if (!stream.pending.empty())
            emitLine(child, isErr, stream.pending);
        stream.pending.clear();
        ::close(stream.fd);
        stream.fd = -1;
        return false;
    }
    stream.pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = stream.pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
        emitLine(child, isErr, stream.pending.substr(start, end - start));
    }
    stream.pending.erase(0, start);
    return true;
}

// The child's command line: the same run on the bridge with its serial, options first.
std::vector<std::string> childArguments(const CommandLine& line, const char* argv0,
                                        const std::string& serial) {
    std::vector<std::string> args{argv0 != nullptr ? argv0 : "hsflash", "--serial", serial};
    if (line.fast)
        args.push_back("--fast");
    if (line.mode == CommandLine::Mode::VerifyOnly)
        args.push_back("--verify-only");
    args.push_back("--");
    args.push_back(line.bitFile);
    if (line.offsetText != nullptr)
        args.push_back(line.offsetText);
    return args;
}

// The executable of this process, so that every child runs the same program.
std::string selfPath(const char* argv0) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        return path;
    }
    return argv0 != nullptr ? argv0 : "";
}

void start(Child& child, const std::string& exe, const std::vector<std::string>& args,
           bool pipeIgnoredByCaller) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        child.startError = strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // A process group of its own: a Ctrl-C at the terminal reaches the children only through
    // this process, once each, so none takes it for the second signal that skips the cleanup.
    // The signals this process handles start at their defaults in the child, as after any
    // exec; one the caller ignores stays ignored there too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
    if (!pipeIgnoredByCaller) {
        sigset_t pipeDefault;
        sigemptyset(&pipeDefault);
        sigaddset(&pipeDefault, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipeDefault);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    child.started = Clock::now();
    const int spawned = posix_spawn(&child.pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        child.pid = -1;
        child.startError = strerror(spawned);
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    child.out.fd = out[0];
    child.err.fd = err[0];
}

std::string resultText(const Child& child) {
    if (child.unnamed)
        return "busy elsewhere";
    if (child.pid < 0)
        return "not started";
    const int s = child.waitStatus;
    if (WIFEXITED(s)) {
        switch (WEXITSTATUS(s)) {
            case 0:
                return "passed";
            case 1:
                return "failed";
            case 128 + SIGINT:
                return "stopped (SIGINT)";
            case 128 + SIGTERM:
                return "stopped (SIGTERM)";
            case 128 + SIGHUP:
                return "stopped (SIGHUP)";
            default:
                return "failed (exit " + std::to_string(WEXITSTATUS(s)) + ")";
        }
    }
    if (WIFSIGNALED(s))
        return "killed (signal " + std::to_string(WTERMSIG(s)) + ")";
    return "failed";
}

bool passed(const Child& child) {
    return child.pid >= 0 && WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0;
}

}  // namespace

int RunAllBridges(const CommandLine& line, const char* argv0) {
    // The file is checked once here, so that a bad one is told once and opens no bridge.
    if (!readFile(line.bitFile))
        return kExitFailure;
    free(g_bitImage.buffer);
    g_bitImage = {};

    std::vector<BridgeEntry> bridges;
    if (Link_ListBridges(&bridges) != BridgeListResult::Listed)
        return kExitFailure;
    if (bridges.empty()) {
        Diag_Line("no bridge \"%s\" is attached; nothing was done", kBridgeDescription);
        return kExitFailure;
    }

    // A stop signal is passed on to the children; one the caller ignores stays ignored. A
    // reader of the accounts that went away must not end this process while children run.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous[std::size(kStopSignals)];
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        sigaction(kStopSignals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            sigaction(kStopSignals[i], &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previousPipe;
    sigaction(SIGPIPE, &ignore, &previousPipe);
    const bool pipeIgnoredByCaller = previousPipe.sa_handler == SIG_IGN;
    g_signals = 0;

    const std::string exe = selfPath(argv0);
    std::vector<Child> children(bridges.size());
    for (size_t i = 0; i < bridges.size(); ++i) {
        children[i].serial = bridges[i].serial;
        // FTDI's library lists a channel that another process holds without its strings. It
        // may well be a headstage, and it cannot be programmed now: it counts as failed.
        if (bridges[i].serial.empty()) {
            children[i].serial = "unknown";
            children[i].unnamed = true;
            Diag_Line(
                "an FT2232H channel is open in another process and listed without serial "
                "number: it may be a headstage bridge, and it is left out");
            continue;
        }
        start(children[i], exe, childArguments(line, argv0, bridges[i].serial),
              pipeIgnoredByCaller);
        if (children[i].pid < 0) {
            Diag_Line("%s: cannot start its run: %s", children[i].serial.c_str(),
                      children[i].startError.c_str());
        }
    }

    int forwarded = 0;
    for (;;) {
        // Every signal is passed on once to every child still running: the first asks each
        // for its cleanup, a second ends them at once, as it would a single run.
        for (; forwarded < g_signals; ++forwarded) {
            for (const Child& child : children) {
                if (child.pid >= 0 && (child.out.fd >= 0 || child.err.fd >= 0))
                    ::kill(child.pid, g_lastSignal);
            }
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, bool> > owners;
        for (size_t i = 0; i < children.size(); ++i) {
            for (bool isErr : {false, true}) {
                const int fd = isErr ? children[i].err.fd : children[i].out.fd;
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    owners.emplace_back(i, isErr);
                }
            }
        }
        if (fds.empty())
            break;
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            Child& child = children[owners[k].first];
            if (!drain(child, owners[k].second) && child.out.fd < 0 && child.err.fd < 0)
                child.ended = Clock::now();
        }
    }
    for (Child& child : children) {
        if (child.pid < 0)
            continue;
        while (::waitpid(child.pid, &child.waitStatus, 0) < 0 && errno == EINTR) {
        }
    }
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
        sigaction(kStopSignals[i], &previous[i], nullptr);
    sigaction(SIGPIPE, &previousPipe, nullptr);

    printf("\n%-14s  %-22s  %-18s  %s\n", "serial", "part", "result", "time");
    size_t failures = 0;
    std::string failed;
    for (const Child& child : children) {
        const double seconds =
            child.pid < 0 ? 0.0
                          : std::chrono::duration<double>(child.ended - child.started).count();
        printf("%-14s  %-22s  %-18s  %.1f s\n", child.serial.c_str(), child.part.c_str(),
               resultText(child).c_str(), seconds);
        if (!passed(child)) {
            ++failures;
            failed += " " + child.serial;
        }
    }
    if (g_signals > 0) {
        const int signal = g_lastSignal;
        Diag_Line("stopped (%s): each bridge's account above says what its flash holds",
                  signal == SIGTERM  ? "SIGTERM"
                  : signal == SIGHUP ? "SIGHUP"
                                     : "SIGINT");
        return 128 + signal;
    }
    if (failures > 0) {
        Diag_Line("%zu of %zu bridges failed:%s", failures, children.size(), failed.c_str());
        return kExitFailure;
    }
    return kExitSuccess;
}

#endif
