// SPDX-License-Identifier: MIT
// Drives the whole program the way a user does: hsflash_main in-process against the emulated
// headstage, or the real hsflash-emu executable as a child process, with both console streams
// captured at the file-descriptor level.
#ifndef HSFLASH_TESTS_SUPPORT_RUN_HARNESS_H
#define HSFLASH_TESTS_SUPPORT_RUN_HARNESS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/emu/emulator.h"

namespace hsflash_test {

using Bytes = std::vector<uint8_t>;

struct RunResult {
    int status = -1;  // exit status; -1 when a child did not exit normally
    std::string out;  // standard output, every byte
    std::string err;  // standard error, every byte
};

// Configures the emulator with `device`, then runs hsflash_main with argv[0] "hsflash-emu" and
// `args` behind it. Standard output starts fully buffered, so only the program's own setting
// makes it unbuffered.
RunResult run_hsflash(const std::vector<std::string>& args, const emu::DeviceConfig& device = {});
// The same run on the emulator exactly as the test has left it (not configured again).
RunResult run_hsflash_as_is(const std::vector<std::string>& args);

// While a run is captured (from an emu::set_observer callback, say): what has reached standard
// output / standard error so far.
std::string console_out_now();
std::string console_err_now();

// Captures file descriptors 1 and 2 into temporary files from construction to finish().
class ConsoleCapture {
  public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Restores the console; the two streams' bytes into *out and *err.
    void finish(std::string* out, std::string* err);

  private:
    bool active_ = false;
};

// A file with the given bytes in a fresh temporary folder, removed with the object.
class TempFile {
  public:
    explicit TempFile(const Bytes& bytes, const std::string& name = "image.bit");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::string path_;
};

// Bytes that differ from page to page and from their neighbours.
Bytes pattern(size_t size, uint8_t seed = 1);

// The whole content of a file; empty when it cannot be read.
Bytes read_whole_file(const std::string& path);

// Runs `exe` with `args` as a child process, its environment being this one's with `env`
// set on top (an empty value still sets the variable). Standard input is /dev/null.
RunResult run_executable(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env = {});
// The same with `provider` in the place of the provider library that `exe` links: through
// LD_PRELOAD on POSIX; on Windows, which takes the DLL beside the executable, `exe` runs as a
// copy in a folder of its own with `provider` there as d2xx_emu.dll (so it must export every
// name `exe` imports).
RunResult run_with_provider(const std::string& exe, const std::string& provider,
                            const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env = {});
// The hsflash-emu executable of this build.
const char* hsflash_emu_path();

}  // namespace hsflash_test

#endif  // HSFLASH_TESTS_SUPPORT_RUN_HARNESS_H
