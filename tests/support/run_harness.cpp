#include "tests/support/run_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "app/run.h"

extern char** environ;

namespace hsflash_test {
namespace {

struct CapturedStream {
    int fd = -1;     // 1 or 2
    int saved = -1;  // the original descriptor, kept aside
    int file = -1;   // the temporary file it writes into
};

CapturedStream g_out{1};
CapturedStream g_err{2};

int make_temp_file() {
    std::string path = (std::filesystem::temp_directory_path() / "hsflash-console-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(path.c_str());  // lives as long as the descriptor
    return fd;
}

std::string read_fd(int fd) {
    std::string text;
    char chunk[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

void begin(CapturedStream& s) {
    s.file = make_temp_file();
    s.saved = dup(s.fd);
    dup2(s.file, s.fd);
}

std::string end(CapturedStream& s) {
    dup2(s.saved, s.fd);
    close(s.saved);
    std::string text = read_fd(s.file);
    close(s.file);
    s = CapturedStream{s.fd};
    return text;
}

RunResult run_in_process(const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.push_back("hsflash-emu");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Fully buffered on entry: an unbuffered console must be the program's own doing. The
    // buffer is given, since glibc keeps a stream's one-byte buffer when asked for its own.
    static char entryBuffer[BUFSIZ];
    fflush(stdout);
    setvbuf(stdout, entryBuffer, _IOFBF, sizeof entryBuffer);

    RunResult result;
    ConsoleCapture capture;
    result.status = hsflash_main(static_cast<int>(storage.size()), argv.data());
    capture.finish(&result.out, &result.err);
    return result;
}

}  // namespace

ConsoleCapture::ConsoleCapture() {
    fflush(stdout);
    fflush(stderr);
    begin(g_out);
    begin(g_err);
    active_ = true;
}

ConsoleCapture::~ConsoleCapture() {
    if (active_) {
        std::string out, err;
        finish(&out, &err);
    }
}

void ConsoleCapture::finish(std::string* out, std::string* err) {
    fflush(stdout);
    fflush(stderr);
    *out = end(g_out);
    *err = end(g_err);
    active_ = false;
}

std::string console_out_now() {
    return g_out.file >= 0 ? read_fd(g_out.file) : std::string();
}
std::string console_err_now() {
    return g_err.file >= 0 ? read_fd(g_err.file) : std::string();
}

RunResult run_hsflash(const std::vector<std::string>& args, const emu::DeviceConfig& device) {
    emu::configure(device);
    return run_in_process(args);
}

RunResult run_hsflash_as_is(const std::vector<std::string>& args) {
    return run_in_process(args);
}

TempFile::TempFile(const Bytes& bytes, const std::string& name) {
    std::string templ = (std::filesystem::temp_directory_path() / "hsflash-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    path_ = dir_ + "/" + name;
    FILE* f = fopen(path_.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path_);
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        throw std::runtime_error("cannot write " + path_);
    }
    fclose(f);
}

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + i / 256 * 13);
    return out;
}

Bytes read_whole_file(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    int c;
    while ((c = fgetc(f)) != EOF)
        out.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return out;
}

RunResult run_executable(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argStorage{exe};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStorage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& [key, value] : env)
            replaced = replaced || entry.rfind(key + "=", 0) == 0;
        if (!replaced)
            envStorage.push_back(entry);
    }
    for (const auto& [key, value] : env)
        envStorage.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : envStorage)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    const int outFile = make_temp_file();
    const int errFile = make_temp_file();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFile, 1);
    posix_spawn_file_actions_adddup2(&actions, errFile, 2);

    RunResult result;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    } else {
        result.err = std::string("posix_spawn failed: ") + strerror(spawned);
    }
    result.out = read_fd(outFile);
    result.err += read_fd(errFile);
    close(outFile);
    close(errFile);
    return result;
}

const char* hsflash_emu_path() {
    return HSFLASH_EMU_EXECUTABLE;
}

}  // namespace hsflash_test
