// SPDX-License-Identifier: MIT
// Text from outside the program (a path, a serial number, a device's strings, an environment
// variable) inside a console line: control characters are written as escapes, so that the line
// stays one line and a terminal takes no command from it. Used by the program and the providers
// alike, so it is header-only.
#ifndef HSFLASH_PLATFORM_PRINTABLE_TEXT_H
#define HSFLASH_PLATFORM_PRINTABLE_TEXT_H

#include <string>
#include <string_view>

// "\n", "\r" and "\t" as such, every other control character as "\xHH"; everything else,
// backslashes and bytes of UTF-8 included, as it is.
inline std::string printable_text(std::string_view text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        }
    }
    return out;
}

#endif  // HSFLASH_PLATFORM_PRINTABLE_TEXT_H
