// SPDX-License-Identifier: MIT
// HSFLASH_EMU text: any bytes are either taken or refused with a message naming the reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/emu/emulator.h"
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<emu::DeviceConfig> config = emu::parse_config(text, &error);
    fuzz::require(config || !error.empty(), "a refusal says why");
    if (!config)
        return 0;
    const emu::PartInfo* part = emu::find_part(config->part);
    fuzz::require(config->custom_jedec || part != nullptr, "a part the device can be built for");
    const uint64_t chip = config->custom_jedec ? config->custom_size : part->size_bytes;
    for (const auto& flip : config->chip_faults.read_flips)
        fuzz::require(flip.address < chip, "a flip inside the chip");
    return 0;
}
