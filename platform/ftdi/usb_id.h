// SPDX-License-Identifier: MIT
// The USB vendor and product id the provider looks for: the FT2232H's own, or the ones that
// HSFLASH_USB_ID names for a bridge whose EEPROM sets others.
#ifndef HSFLASH_PLATFORM_FTDI_USB_ID_H
#define HSFLASH_PLATFORM_FTDI_USB_ID_H

constexpr int kFtdiVendor = 0x0403;
constexpr int kFt2232hProduct = 0x6010;

struct UsbId {
    int vendor = kFtdiVendor;
    int product = kFt2232hProduct;
};

// `text` as HSFLASH_USB_ID holds it: null or empty for the FT2232H's ids, else four hex digits,
// a colon and four more ("0403:6011"), neither half all zeros (libftdi reads a zero id as "any
// FTDI default"). False, with *id left alone, for anything else: a bad value is refused, never
// replaced by the default.
bool parse_usb_id(const char* text, UsbId* id);

#endif  // HSFLASH_PLATFORM_FTDI_USB_ID_H
