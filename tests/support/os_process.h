// SPDX-License-Identifier: MIT
// What the suites need of the operating system to run a program as a user does, the same on
// POSIX and Windows: temporary folders and files, reading a captured stream while it is being
// written, and starting a child process with its own environment and both console streams
// captured.
#ifndef HSFLASH_TESTS_SUPPORT_OS_PROCESS_H
#define HSFLASH_TESTS_SUPPORT_OS_PROCESS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hsflash_test {

// A new, empty folder in the system's temporary folder, its name starting with `prefix`.
std::string make_temp_dir(const std::string& prefix);

// A new temporary file, open for reading and writing in binary mode; it is gone once the
// descriptor is closed.
int make_temp_fd();

// Every byte of the file behind `fd`, from its start, leaving the descriptor's position as
// it was (the descriptor may be a console stream's target that is still being written).
std::string read_all_from_start(int fd);

// Sets a file's size, cutting it or extending it with zeros (sparse where the file system
// allows); false when it cannot.
bool set_file_size(const std::string& path, uintmax_t size);

// Copies a file; false when it cannot.
bool copy_file(const std::string& from, const std::string& to);

struct ProcessRun {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;  // standard output, every byte
    std::string err;  // standard error, every byte; a failure to start is told here
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `exe` with `args` as a child process and waits for it. Its environment is this one's
// without the variables named in `unset` and with `set` put on top (an empty value still sets
// the variable); standard input is empty.
ProcessRun run_process(const std::string& exe, const std::vector<std::string>& args,
                       const Environment& set = {}, const std::vector<std::string>& unset = {});

}  // namespace hsflash_test

#endif  // HSFLASH_TESTS_SUPPORT_OS_PROCESS_H
