// SPDX-License-Identifier: MIT
// The identified flash chip: family and geometry.
#ifndef HSFLASH_FLASH_FLASH_DESCRIPTOR_H
#define HSFLASH_FLASH_FLASH_DESCRIPTOR_H

#include <cstdint>

enum : int32_t {
    FLASH_NONE = 0,
    FLASH_SST = 1,
    FLASH_ISSI = 2,
    FLASH_MICRON = 3,
    FLASH_WINBOND = 4,
};

// Bytes cleared by one 64 KiB sector erase (0xD8), the same on every chip.
constexpr uint32_t SectorSize = 65536;

struct FlashDescriptor {
    int32_t FlashType;     // FLASH_NONE until an identification succeeds
    uint32_t PageSize;     // bytes per program page
    uint32_t Pages;        // pages in the chip
    uint32_t SectorErase;  // one-second ready polls allowed after a sector erase, minus one
};

// The run's one chip; zero until identification, written once by it.
extern FlashDescriptor g_flash;

#endif  // HSFLASH_FLASH_FLASH_DESCRIPTOR_H
