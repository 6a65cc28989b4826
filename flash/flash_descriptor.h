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

// Where a family keeps the bit that puts its block-protected area at the bottom of the chip.
enum class BottomBitIn : uint8_t {
    None,      // no lower-region protection this program sets
    Status,    // a status register bit, written with the block-protect bits (Micron TB)
    Function,  // a bit of the function register, written first (ISSI TBS)
};

// The lower-region protection a family offers, as its status register lays it out.
struct LowerProtection {
    uint8_t mask;  // the status bits compared: block protect and, if there, the bottom bit
    uint8_t protectedValue;  // those bits with the lowest 4 MiB protected
    BottomBitIn bottomIn;
    uint8_t bottomBit;      // in the register `bottomIn` names
    uint8_t levelBits;      // the block-protect bits that count up from bit 2 (BP0 first)
    uint8_t levelTopBit;    // BP3 where it is not next to the others (0: none)
    uint64_t levelTopFrom;  // chips of more bytes than this have that BP3
};

// What the operations need to know of a family; one row per family, read by the operations
// instead of asking which family it is.
struct FlashFamily {
    // Identification: the JEDEC manufacturer byte, and what a match sets and prints.
    uint8_t manufacturer;
    int32_t flashType;
    bool setsSectorErase;  // SST leaves SectorErase as it is
    uint32_t sectorErase;
    const char* unknownType;  // nullptr: the memory type is not examined
    const char* found;        // the success line
    // Spi_Write_Check: the status bits that must show the write-enable latch set and nothing
    // else. Where the block-protect bits are among them, a protected chip fails the check.
    uint8_t writeCheckMask;
    // SST: the status register is cleared before erasing and programming, and commands of a
    // write sequence get a pause after them.
    bool sstPreamble;
    // SST: programmed by the auto-address-increment word-program stream, not page by page.
    bool wordProgram;
    // The datasheet says that a status read shifts out the current status on every byte for as
    // long as it is clocked (Micron, Winbond); elsewhere only its first status byte is used.
    bool continuousStatus;
    const char* eraseFailed;  // the erase's failure line
    LowerProtection lower;
    bool unprotectsForPageZero;  // a run at page offset 0 clears the lower protection first
    bool flagStatus;             // Micron: a flag status register (0x70) beside the status register
    // Micron: on parts larger than the 24-bit addresses reach, the extended address register
    // (0xC5/0xC8) selects the 16 MiB segment that they address.
    bool extendedAddress;
};

// The identified family's row (a row with no protection and no preamble before identification).
const FlashFamily& Spi_Family();

#endif  // HSFLASH_FLASH_FLASH_DESCRIPTOR_H
