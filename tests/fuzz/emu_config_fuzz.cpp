// SPDX-License-Identifier: MIT
// HSFLASH_EMU text: any bytes are either taken or refused with a message naming the reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/emu/emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<emu::DeviceConfig> config = emu::parse_config(text, &error);
    if (!config && error.empty())
        __builtin_trap();  // a refusal that says nothing
    if (config && !config->custom_jedec && emu::find_part(config->part) == nullptr)
        __builtin_trap();  // a part the device could not be built for
    return 0;
}
