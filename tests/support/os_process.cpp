// SPDX-License-Identifier: MIT
#include "tests/support/os_process.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace hsflash_test {
namespace {

// A name no other test process picks: process id, time and a counter.
std::string unique_tail() {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char tail[64];
    std::snprintf(tail, sizeof tail, "%lu-%llx-%u", pid, static_cast<unsigned long long>(now),
                  counter++);
    return tail;
}

std::vector<std::string> environment_with(const Environment& set,
                                          const std::vector<std::string>& unset) {
#ifdef _WIN32
    char** current = _environ;
#else
    char** current = environ;
#endif
    std::vector<std::string> entries;
    for (char** e = current; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        bool dropped = false;
        for (const auto& [key, value] : set)
            dropped = dropped || entry.rfind(key + "=", 0) == 0;
        for (const std::string& key : unset)
            dropped = dropped || entry.rfind(key + "=", 0) == 0;
        if (!dropped)
            entries.push_back(entry);
    }
    for (const auto& [key, value] : set)
        entries.push_back(key + "=" + value);
    return entries;
}

#ifdef _WIN32

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            line.append(backslashes * 2 + 1, '\\');
        else
            line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

std::string read_handle_from_start(HANDLE file) {
    std::string text;
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN))
        return text;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0)
        text.append(chunk, n);
    return text;
}

HANDLE inheritable_temp_file() {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const std::string path =
        (std::filesystem::temp_directory_path() / ("hsflash-child-" + unique_tail())).string();
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_NEW,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

#endif

}  // namespace

std::string make_temp_dir(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / (prefix + unique_tail());
        std::error_code error;
        if (std::filesystem::create_directory(dir, error))
            return dir.string();
    }
    throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

int make_temp_fd() {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("hsflash-capture-" + unique_tail())).string();
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                         _S_IREAD | _S_IWRITE);
#else
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        unlink(path.c_str());  // lives as long as the descriptor
#endif
    if (fd < 0)
        throw std::runtime_error("cannot make temporary file " + path);
    return fd;
}

std::string read_all_from_start(int fd) {
    std::string text;
    char chunk[4096];
#ifdef _WIN32
    // No pread: the position is put back, since the stream's writer shares it.
    const __int64 was = _lseeki64(fd, 0, SEEK_CUR);
    if (was < 0 || _lseeki64(fd, 0, SEEK_SET) != 0)
        return text;
    for (;;) {
        const int n = _read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    _lseeki64(fd, was, SEEK_SET);
#else
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
#endif
    return text;
}

bool set_file_size(const std::string& path, uintmax_t size) {
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0)
        return false;
    const bool ok = _chsize_s(fd, static_cast<__int64>(size)) == 0;
    _close(fd);
    return ok;
#else
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
#endif
}

bool copy_file(const std::string& from, const std::string& to) {
    std::error_code error;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                      error);
}

ProcessRun run_process(const std::string& exe, const std::vector<std::string>& args,
                       const Environment& set, const std::vector<std::string>& unset) {
    ProcessRun run;
    std::vector<std::string> env = environment_with(set, unset);
#ifdef _WIN32
    std::string line;
    append_quoted(line, exe);
    for (const std::string& arg : args) {
        line += ' ';
        append_quoted(line, arg);
    }
    std::string block;
    for (const std::string& entry : env) {
        block += entry;
        block += '\0';
    }
    block += '\0';

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = inheritable_temp_file();
    HANDLE err = inheritable_temp_file();
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION child = {};
    if (CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr,
                       &startup, &child)) {
        WaitForSingleObject(child.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(child.hProcess, &code))
            run.status = static_cast<int>(code);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    } else {
        run.err = "CreateProcess failed: error " + std::to_string(GetLastError()) + "\n";
    }
    run.out = read_handle_from_start(out);
    run.err += read_handle_from_start(err);
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
#else
    std::vector<std::string> argStorage{exe};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStorage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    const int outFile = make_temp_fd();
    const int errFile = make_temp_fd();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFile, 1);
    posix_spawn_file_actions_adddup2(&actions, errFile, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    } else {
        run.err = std::string("posix_spawn failed: ") + strerror(spawned);
    }
    run.out = read_all_from_start(outFile);
    run.err += read_all_from_start(errFile);
    close(outFile);
    close(errFile);
#endif
    return run;
}

}  // namespace hsflash_test
