// SPDX-License-Identifier: MIT
#include "app/read_flash.h"

#include <cstdio>

#include "app/program_flash.h"
#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "link/diagnostics.h"
#include "link/stop_request.h"

namespace {

// Decimal digits (the command line has checked them), saturating far beyond any chip.
uint64_t decimal(const char* text) {
    // Far beyond any chip, and small enough that a page number times the page size fits.
    constexpr uint64_t kSaturated = uint64_t{1} << 40;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > kSaturated)
            value = kSaturated;
    }
    return value;
}

uint8_t readFlash(const char* offsetText, const char* lengthText, std::vector<uint8_t>* data) {
    // No Reset Enable here: alone it changes nothing, but it arms a reset, and a mode that
    // promises not to touch the chip sends reads only.
    if (Stop_Requested() || !Spi_Identify(1))
        return 0;
    if (Stop_Requested() || !Spi_Check(1))
        return 0;
    if (Stop_Requested())
        return 0;

    const uint64_t pageSize = g_flash.PageSize;
    const uint64_t reachable = ReachableBytes();
    const uint64_t chip = pageSize * g_flash.Pages;
    const uint64_t page = offsetText == nullptr ? 0 : decimal(offsetText);
    const uint64_t start = page * pageSize;
    char limit[96];
    if (reachable < chip) {
        snprintf(limit, sizeof limit, "the chip holds %llu bytes, of which commands reach %llu",
                 static_cast<unsigned long long>(chip), static_cast<unsigned long long>(reachable));
    } else {
        snprintf(limit, sizeof limit, "the chip holds %llu bytes",
                 static_cast<unsigned long long>(chip));
    }
    if (start >= reachable) {
        Diag_Line("page offset %s is beyond the flash: %s, pages 0 to %llu", offsetText, limit,
                  static_cast<unsigned long long>(reachable / pageSize - 1));
        return 0;
    }
    const uint64_t length = lengthText == nullptr ? reachable - start : decimal(lengthText);
    if (length > reachable - start) {
        Diag_Line(
            "%s bytes from address 0x%06llx reach beyond the flash: %s; at most %llu bytes "
            "can be read from there",
            lengthText, static_cast<unsigned long long>(start), limit,
            static_cast<unsigned long long>(reachable - start));
        return 0;
    }

    printf("\nReading %llu bytes from flash address 0x%.6x.\n",
           static_cast<unsigned long long>(length), static_cast<unsigned>(start));
    data->assign(length, 0);
    if (!ConfirmFastBatches())
        return 0;
    return Spi_Read(data->data(), static_cast<uint32_t>(length), static_cast<uint32_t>(page), 1);
}

}  // namespace

// The reads of the upper 16 MiB leave the chip addressing its lower 16 MiB, as at power-up.
uint8_t ReadFlash(const char* offsetText, const char* lengthText, std::vector<uint8_t>* data) {
    const uint8_t ok = readFlash(offsetText, lengthText, data);
    return Spi_LeaveUpperSegment() ? ok : 0;
}
