// SPDX-License-Identifier: MIT
// The value forms of HSFLASH_EMU's items.
#include "platform/emu/config_values.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace emu::config_values {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal, or hexadecimal with a 0x prefix.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0 || d >= base)
            return std::nullopt;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            return std::nullopt;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view s) {
    auto v = parse_unsigned(s);
    if (!v || *v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// A non-negative decimal number, fractions allowed.
std::optional<double> parse_number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::string text(s);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0)
        return std::nullopt;
    if (text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    return v;
}

std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view s) {
    if (s.empty() || s.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]);
        int lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// A flag: the bare key, or =1 / =0.
std::optional<bool> parse_flag(std::optional<std::string_view> value) {
    if (!value || *value == "1")
        return true;
    if (*value == "0")
        return false;
    return std::nullopt;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(
            s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return out;
        start = at + 1;
    }
}

}  // namespace emu::config_values
