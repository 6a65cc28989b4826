// SPDX-License-Identifier: MIT
// What the benchmarks share: quiet in-process runs and generated bit files.
#ifndef HSFLASH_BENCH_BENCH_SUPPORT_H
#define HSFLASH_BENCH_BENCH_SUPPORT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench_support {

// Console output of the in-process runs goes to /dev/null; the library prints on stderr.
class QuietStdout {
  public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        fflush(stdout);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

inline std::string write_image(size_t size) {
    std::string path =
        "/tmp/hsflash-bench-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".bit";
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i * 131u + 7u) & 0xFF);
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

}  // namespace bench_support

#endif  // HSFLASH_BENCH_BENCH_SUPPORT_H
