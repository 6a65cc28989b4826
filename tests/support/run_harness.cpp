// SPDX-License-Identifier: MIT
#include "tests/support/run_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/run.h"
#include "tests/support/os_process.h"

namespace hsflash_test {
namespace {

struct CapturedStream {
    int fd = -1;     // 1 or 2
    int saved = -1;  // the original descriptor, kept aside
    int file = -1;   // the temporary file it writes into
};

CapturedStream g_out{1};
CapturedStream g_err{2};

void begin(CapturedStream& s) {
    s.file = make_temp_fd();
    s.saved = dup(s.fd);
    dup2(s.file, s.fd);
}

std::string end(CapturedStream& s) {
    dup2(s.saved, s.fd);
    close(s.saved);
    std::string text = read_all_from_start(s.file);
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
    return g_out.file >= 0 ? read_all_from_start(g_out.file) : std::string();
}
std::string console_err_now() {
    return g_err.file >= 0 ? read_all_from_start(g_err.file) : std::string();
}

RunResult run_hsflash(const std::vector<std::string>& args, const emu::DeviceConfig& device) {
    emu::configure(device);
    return run_in_process(args);
}

RunResult run_hsflash_as_is(const std::vector<std::string>& args) {
    return run_in_process(args);
}

TempFile::TempFile(const Bytes& bytes, const std::string& name) {
    dir_ = make_temp_dir("hsflash-test-");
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
    const ProcessRun child = run_process(exe, args, env);
    return RunResult{child.status, child.out, child.err};
}

RunResult run_with_provider(const std::string& exe, const std::string& provider,
                            const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::pair<std::string, std::string>> all = env;
#ifdef _WIN32
    const std::string folder = make_temp_dir("hsflash-provider-");
    const std::string copy = folder + "/" + std::filesystem::path(exe).filename().string();
    RunResult result{-1, "", "cannot set up " + folder};
    if (copy_file(exe, copy) && copy_file(provider, folder + "/d2xx_emu.dll"))
        result = run_executable(copy, args, all);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
#else
    all.push_back({"LD_PRELOAD", provider});
    // A sanitizer runtime would otherwise insist on being loaded first.
    const char* asan = getenv("ASAN_OPTIONS");
    all.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                       "verify_asan_link_order=0"});
    return run_executable(exe, args, all);
#endif
}

const char* hsflash_emu_path() {
    return HSFLASH_EMU_EXECUTABLE;
}

}  // namespace hsflash_test
