// The programming sequence: identify, place, fit, erase, program, verify, protect.
#include "app/program_flash.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "app/bit_image.h"
#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/link_state.h"

namespace {

// Default start pages: small chips keep their lower 512 KiB, larger ones their lower 4 MiB.
constexpr uint64_t kSmallChipLimit = 2 * 1024 * 1024;
constexpr int64_t kSmallChipStartPage = 2048;
constexpr int64_t kLargeChipStartPage = 16384;

struct PageOffset {
    int64_t value;
    bool inRange;  // within a signed 32-bit value
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Read like atoi (white space, a sign, digits up to the first other character; no digits read
// as 0), but a number outside the 32-bit range is flagged instead of overflowing.
PageOffset parsePageOffset(const char* text) {
    while (isSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > kLimit)
            magnitude = kLimit + 1;  // saturate: already out of range
    }
    const int64_t value = negative ? -magnitude : magnitude;
    return {value, value >= INT32_MIN && value <= INT32_MAX};
}

uint64_t chipBytes() {
    return uint64_t{g_flash.PageSize} * g_flash.Pages;
}

// 24-bit addresses reach the first 16 MiB; nothing is written beyond them.
bool fits(const PageOffset& offset, uint32_t length) {
    if (!offset.inRange || offset.value < 0)
        return false;
    const uint64_t limit = std::min(chipBytes(), kAddressLimit);
    const uint64_t end = static_cast<uint64_t>(offset.value) * g_flash.PageSize + length;
    return end <= limit;
}

}  // namespace

uint8_t ProgramFlash(const char* offsetText) {
    Spi_SendOpcode(kResetEnable);
    if (!Spi_Identify(1))
        return 0;
    if (!Spi_Check(1))
        return 0;

    PageOffset offset{};
    if (offsetText == nullptr) {
        offset.value = chipBytes() <= kSmallChipLimit ? kSmallChipStartPage : kLargeChipStartPage;
        offset.inRange = true;
    } else {
        offset = parsePageOffset(offsetText);
    }
    if (!fits(offset, g_bitImage.length)) {
        puts("Bit file does not fit into Flash memory.");
        return 0;
    }
    const uint32_t startPage = static_cast<uint32_t>(offset.value);
    const bool protectedFamily =
        g_flash.FlashType == FLASH_ISSI || g_flash.FlashType == FLASH_MICRON;

    // An erase of a sector that is still protected would be ignored: stop before it.
    if (startPage == 0 && protectedFamily && !Spi_UnprotectLower())
        return 0;
    printf("\nWriting bitfile to flash address 0x%.6x.\n", startPage * g_flash.PageSize);

    const uint8_t* data = g_bitImage.buffer;
    const uint32_t size = g_bitImage.length;
    if (!Spi_PartialErase(size, startPage, 1))
        return 0;
    if (!Spi_Write(data, size, startPage, 1))
        return 0;
    if (!Spi_Verify(data, size, startPage, 1))
        return 0;
    // A transfer that failed on the way means the protection may not be as it reads, and the
    // run must not report success.
    const uint32_t failuresBefore = g_link.TransferFailures;
    if (!Spi_ProtectLower())
        return 0;
    return g_link.TransferFailures == failuresBefore ? 1 : 0;
}
