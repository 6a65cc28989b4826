// SPDX-License-Identifier: MIT
// HSFLASH_USB_ID as the USB provider reads it: the input is the variable's value (up to its
// first NUL, as the environment holds it). Taken exactly when empty, or four hex digits, a colon
// and four more with neither half zero, and then with those values; anything else is refused
// and leaves the ids alone.
#include <string>

#include "platform/ftdi/usb_id.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

int hex_value(const std::string& digits) {
    int v = 0;
    for (const char c : digits) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return -1;
        v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text = raw.c_str();
    int vendor = -1;
    int product = -1;
    if (text.size() == 9 && text[4] == ':') {
        vendor = hex_value(text.substr(0, 4));
        product = hex_value(text.substr(5));
    }
    const bool valid = text.empty() || (vendor > 0 && product > 0);

    UsbId id{0x1234, 0x5678};
    const bool taken = parse_usb_id(text.c_str(), &id);
    fuzz::require(taken == valid, "taken exactly when it is an id or empty");
    if (!taken) {
        fuzz::require(id.vendor == 0x1234 && id.product == 0x5678, "a refusal leaves the ids");
    } else if (text.empty()) {
        fuzz::require(id.vendor == kFtdiVendor && id.product == kFt2232hProduct,
                      "empty means the FT2232H's own ids");
    } else {
        fuzz::require(id.vendor == vendor && id.product == product, "the ids as written");
    }
    return 0;
}
