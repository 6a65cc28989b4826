// SPDX-License-Identifier: MIT
// What every libFuzzer target here shares: a scratch folder on tmpfs, files written from the
// input, the input cut into arguments, the console held away from the fuzzer's own output, and
// the one way to report a broken property.
#ifndef HSFLASH_TESTS_FUZZ_FUZZ_HARNESS_H
#define HSFLASH_TESTS_FUZZ_FUZZ_HARNESS_H

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// A broken property: says which, then stops the way libFuzzer records a crash.
[[noreturn]] inline void broken(const char* property) {
    std::fprintf(stderr, "broken property: %s\n", property);
    __builtin_trap();
}
inline void require(bool holds, const char* property) {
    if (!holds)
        broken(property);
}

// A folder of the process's own, made at first use and removed at exit; tmpfs where there is
// one, since a file rewritten for every input is not worth a disk flush.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string d = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr ? tmp : "/tmp";
        d += "/hsflash-fuzz.XXXXXX";
        if (mkdtemp(d.data()) == nullptr)
            std::abort();
        static std::string removed_at_exit = d;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed_at_exit, ec);
        });
        return d;
    }();
    return dir;
}
inline std::string scratch_path(const char* name) {
    return scratch_dir() + "/" + name;
}

// The file at `path` holds exactly these bytes afterwards.
inline void put_file(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)))
        std::abort();
    close(fd);
}

// The input's NUL-separated pieces, as a command line's arguments after argv[0].
inline std::vector<std::string> split_arguments(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    if (size == 0)
        return args;
    std::string piece;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(piece);
            piece.clear();
        } else {
            piece += static_cast<char>(data[i]);
        }
    }
    args.push_back(piece);
    return args;
}

// argv for `args`, valid as long as `args` is.
inline std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Standard output and error go to a file while the object lives, so the code under test can
// print (a line for every refusal) without flooding the fuzzer's log; text() reads it back.
class Console {
  public:
    Console() {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = open(scratch_path("console").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        if (file_ < 0 || saved_out_ < 0 || saved_err_ < 0)
            std::abort();
        dup2(file_, STDOUT_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    ~Console() {
        restore();
        close(file_);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Everything printed so far; the console is the process's again afterwards.
    std::string text() {
        restore();
        std::string out;
        char block[4096];
        ssize_t n;
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, block, sizeof block)) > 0)
            out.append(block, static_cast<size_t>(n));
        return out;
    }

  private:
    void restore() {
        if (saved_out_ < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    int file_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// Whether `text` has a control character other than the line ends between its lines: what the
// program adds must show such bytes escaped.
inline bool has_raw_control(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7F)
            return true;
    }
    return false;
}

}  // namespace fuzz

#endif  // HSFLASH_TESTS_FUZZ_FUZZ_HARNESS_H
