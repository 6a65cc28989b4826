// SPDX-License-Identifier: MIT
// The value forms of HSFLASH_EMU's items: numbers, hex bytes, flags, and the splitting of a
// text into items.
#ifndef HSFLASH_PLATFORM_EMU_CONFIG_VALUES_H
#define HSFLASH_PLATFORM_EMU_CONFIG_VALUES_H

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace emu::config_values {

std::string_view trim(std::string_view s);

// Decimal, or hexadecimal with a 0x prefix, up to 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s);

// A non-negative decimal number, fractions allowed.
std::optional<double> parse_number(std::string_view s);

std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view s);

// A flag: the bare key, or =1 / =0.
std::optional<bool> parse_flag(std::optional<std::string_view> value);

std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace emu::config_values

#endif  // HSFLASH_PLATFORM_EMU_CONFIG_VALUES_H
