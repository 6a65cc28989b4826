// SPDX-License-Identifier: MIT
// The providers' side of FT_GetDeviceInfoDetail's strings: the caller's buffers hold
// FT_SERIAL_NUMBER_SIZE and FT_DESCRIPTION_SIZE bytes, so a longer text is cut to fit with its
// NUL, never written past the buffer. Shared by the emulator and the USB provider.
#ifndef HSFLASH_PLATFORM_D2XX_LISTING_H
#define HSFLASH_PLATFORM_D2XX_LISTING_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace d2xx_listing {

// `text` into the caller's buffer of `size` bytes (nothing when the caller passed none).
inline void fill_string(void* out, std::string_view text, size_t size) {
    if (out == nullptr || size == 0)
        return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    static_cast<char*>(out)[n] = '\0';
}

}  // namespace d2xx_listing

#endif  // HSFLASH_PLATFORM_D2XX_LISTING_H
