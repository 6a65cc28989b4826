// SPDX-License-Identifier: MIT
// Runs a program as a child process and collects what it printed, for black-box runs of the
// executables.
#ifndef HSFLASH_TESTS_FTDI_CHILD_PROCESS_H
#define HSFLASH_TESTS_FTDI_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace ftdi_test {

struct ChildResult {
    int exit_code = -1;  // -1: killed by a signal or by the time limit
    bool timed_out = false;
    double cpu_seconds = 0;  // user and system time the child used
    std::string out;
    std::string err;
};

// `env` entries ("NAME=value") are added to (or replace) this process's environment; names in
// `unset` are removed from it. The child is killed once `limit` has passed.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::vector<std::string>& unset, std::chrono::milliseconds limit);

// A file that is removed when the object goes.
class TempFile {
  public:
    explicit TempFile(const std::vector<unsigned char>& contents);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace ftdi_test

#endif  // HSFLASH_TESTS_FTDI_CHILD_PROCESS_H
