// SPDX-License-Identifier: MIT
// The bit file loader: a file of any bytes is loaded byte for byte, or (when empty) refused
// with no buffer held.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>

#include "app/bit_image.h"

namespace {

const std::string& bit_path() {
    static const std::string path = [] {
        // tmpfs where there is one: a file rewritten for every input is not worth a disk flush.
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                          : tmp != nullptr              ? tmp
                                                        : "/tmp";
        dir += "/hsflash-fuzz.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr)
            std::abort();
        static std::string folder = dir;
        // Left tidy at exit; the image's lock file lies beside it.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return dir + "/design.bit";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = open(bit_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)))
        std::abort();
    close(fd);

    g_bitImage = {};
    const bool loaded = readFile(bit_path().c_str()) == 1;
    if (loaded != (size > 0))
        __builtin_trap();  // an empty file must be refused, any other loaded
    if (loaded && (g_bitImage.length != size || std::memcmp(g_bitImage.buffer, data, size) != 0))
        __builtin_trap();  // not the file's bytes
    if (!loaded && g_bitImage.buffer != nullptr)
        __builtin_trap();  // a refusal that holds a buffer
    free(g_bitImage.buffer);
    g_bitImage = {};
    return 0;
}
