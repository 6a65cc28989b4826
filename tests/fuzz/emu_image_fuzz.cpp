// SPDX-License-Identifier: MIT
// The emulator's image file loader: any file is either loaded or refused with a reason, and an
// image that loads is saved and loaded back unchanged. A 4 KiB part keeps the valid sizes (the
// raw 4096 bytes, or 4096 and the 24-byte trailer) within the fuzzer's reach.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"

namespace {

constexpr uint32_t kPartSize = 4096;

const std::string& image_path() {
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
        return dir + "/flash.img";
    }();
    return path;
}

void put_file(const uint8_t* data, size_t size) {
    const int fd = open(image_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)))
        std::abort();
    close(fd);
}

emu::DeviceConfig device() {
    emu::DeviceConfig config;
    config.custom_jedec = std::array<uint8_t, 3>{0xEF, 0x40, 0x15};
    config.custom_size = kPartSize;
    config.image_path = image_path();
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    put_file(data, size);
    emu::configure(device());
    std::string error;
    if (!emu::power_up(&error)) {
        if (error.empty())
            __builtin_trap();  // refused without a reason
        return 0;
    }
    if (size < kPartSize)
        __builtin_trap();  // loaded from a file too short to hold the contents
    const std::vector<uint8_t> contents = emu::chip().memory();
    if (!std::equal(contents.begin(), contents.end(), data))
        __builtin_trap();  // the contents are not the file's first bytes
    const emu::ChipNvState registers = emu::chip().nv_state();
    if (!emu::power_down(&error))
        __builtin_trap();

    emu::configure(device());
    if (!emu::power_up(&error) || emu::chip().memory() != contents ||
        emu::chip().nv_state().status != registers.status ||
        emu::chip().nv_state().function_register != registers.function_register)
        __builtin_trap();  // the saved image does not load back as it was
    return 0;
}
