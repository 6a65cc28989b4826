// SPDX-License-Identifier: MIT
#include "platform/ftdi/usb_id.h"

#include <cstring>

namespace {

// Four hex digits, not all zero.
bool parse_id_half(const char* text, int* value) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return false;
        v = v * 16 + digit;
    }
    *value = v;
    return v != 0;
}

}  // namespace

bool parse_usb_id(const char* text, UsbId* id) {
    if (text == nullptr || *text == '\0') {
        *id = UsbId{};
        return true;
    }
    UsbId parsed;
    if (std::strlen(text) == 9 && text[4] == ':' && parse_id_half(text, &parsed.vendor) &&
        parse_id_half(text + 5, &parsed.product)) {
        *id = parsed;
        return true;
    }
    return false;
}
