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
#include "tests/fuzz/fuzz_harness.h"

namespace {

constexpr uint32_t kPartSize = 4096;

const std::string& image_path() {
    static const std::string path = fuzz::scratch_path("flash.img");
    return path;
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
    fuzz::put_file(image_path(), data, size);
    emu::configure(device());
    std::string error;
    if (!emu::power_up(&error)) {
        fuzz::require(!error.empty(), "a refusal says why");
        return 0;
    }
    fuzz::require(size >= kPartSize, "loaded only from a file that holds the contents");
    const std::vector<uint8_t> contents = emu::chip().memory();
    fuzz::require(std::equal(contents.begin(), contents.end(), data),
                  "the contents are the file's first bytes");
    const emu::ChipNvState registers = emu::chip().nv_state();
    fuzz::require(emu::power_down(&error), "a loaded image is saved");

    emu::configure(device());
    fuzz::require(emu::power_up(&error) && emu::chip().memory() == contents &&
                      emu::chip().nv_state().status == registers.status &&
                      emu::chip().nv_state().function_register == registers.function_register,
                  "the saved image loads back as it was");
    return 0;
}
