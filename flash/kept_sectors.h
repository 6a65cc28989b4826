// SPDX-License-Identifier: MIT
// --fast re-flash of an image that is mostly there already: before a sector is erased it is
// read and compared with what a run leaves there; a sector that already holds it is neither
// erased nor programmed, and that read stands for its verification.
#ifndef HSFLASH_FLASH_KEPT_SECTORS_H
#define HSFLASH_FLASH_KEPT_SECTORS_H

#include <cstdint>
#include <vector>

struct KeptSectors {
    bool enabled = false;
    const uint8_t* data = nullptr;  // the image
    uint32_t size = 0;
    uint32_t startPage = 0;
    uint64_t firstSector = 0;   // the sector that holds the image's first byte
    std::vector<uint8_t> kept;  // per sector from firstSector: 1 when left as it was
    uint32_t count = 0;         // sectors left as they were
};

// The run's plan; empty (every sector erased and programmed) unless Keep_Begin enabled it.
extern KeptSectors g_keptSectors;

// A run's plan for `data` at `startPage`: nothing kept yet. `enabled` false: a plain run.
void Keep_Begin(bool enabled, const uint8_t* data, uint32_t size, uint32_t startPage);
// Whether `page` lies in a sector left as it was.
bool Keep_PageKept(uint32_t page);
// Reads the image's part of sector `sector` (its number in the chip) and compares it with what
// a run leaves there, stopping at the first difference; 1 when it holds it, and the sector is
// marked kept. Anything short of a whole, equal read (a failed transfer, a stop) is 0.
uint8_t Spi_KeepIfUnchanged(uint64_t sector);

#endif  // HSFLASH_FLASH_KEPT_SECTORS_H
