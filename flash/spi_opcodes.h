// SPDX-License-Identifier: MIT
// Opcodes, status bits and the small transfers every flash operation is built from.
#ifndef HSFLASH_FLASH_SPI_OPCODES_H
#define HSFLASH_FLASH_SPI_OPCODES_H

#include <cstdint>

#include "link/progress.h"

// Opcodes, by their datasheet names.
constexpr uint8_t kWriteStatus = 0x01;           // WRSR
constexpr uint8_t kPageProgram = 0x02;           // PP
constexpr uint8_t kRead = 0x03;                  // READ
constexpr uint8_t kWriteDisable = 0x04;          // WRDI
constexpr uint8_t kReadStatus = 0x05;            // RDSR
constexpr uint8_t kWriteEnable = 0x06;           // WREN
constexpr uint8_t kWriteFunction = 0x42;         // ISSI WRFR
constexpr uint8_t kReadFunction = 0x48;          // ISSI RDFR
constexpr uint8_t kEnableWriteStatus = 0x50;     // SST EWSR
constexpr uint8_t kResetEnable = 0x66;           // RSTEN
constexpr uint8_t kDisableBusyOutput = 0x80;     // SST DBSY
constexpr uint8_t kReadJedecId = 0x9F;           // RDID
constexpr uint8_t kWordProgram = 0xAD;           // SST AAI word program
constexpr uint8_t kWriteExtendedAddress = 0xC5;  // N25Q256 WREAR
constexpr uint8_t kReadExtendedAddress = 0xC8;   // N25Q256 RDEAR
constexpr uint8_t kSectorErase64K = 0xD8;        // 64 KiB block erase

// Status register bits.
constexpr uint8_t kStatusBusy = 0x01;              // WIP / BUSY
constexpr uint8_t kStatusWriteEnabled = 0x02;      // WEL
constexpr uint8_t kStatusBlockProtect012 = 0x1C;   // BP0..BP2
constexpr uint8_t kStatusIssiBlockProtect = 0x3C;  // ISSI BP0..BP3
constexpr uint8_t kStatusMicronProtect = 0x7C;     // Micron BP0..BP2, TB, BP3
constexpr uint8_t kStatusMicronBottom = 0x20;      // Micron TB: the protected area starts at 0
constexpr uint8_t kStatusMicronBp3 = 0x40;         // Micron BP3
constexpr uint8_t kStatusCleared = 0x00;

// N25Q256 extended address register: bit 0 is address bit 24.
constexpr uint8_t kExtendedAddressA24 = 0x01;

// ISSI function register: TBS, the BP area starts at 0 when set.
constexpr uint8_t kFunctionBottom = 0x02;

// Bytes of an addressed command: opcode and a 24-bit address.
constexpr uint32_t kAddressedCommandSize = 4;
// The largest byte address + 1 that the 24 bits of an addressed command carry; beyond it only
// through the N25Q256's extended address register.
constexpr uint64_t kAddressLimit = uint64_t{1} << 24;

// The 16 MiB segment a run addresses starts as a power-up chip has it, the lower one.
void Spi_ResetSegment();
// Pages of `count` from `page` on that lie in its 16 MiB segment: a batch of addressed commands
// stays within one, since the segment switch goes out before the batch.
uint32_t Spi_PagesInSegment(uint32_t page, uint32_t count);

// The pause the parts get between the commands of a write sequence.
constexpr uint32_t kCommandPauseMs = 50;

// The small transfers; those with a flag result give 1 when the whole reply arrived (see
// Spi_CommandWhole).
// One-byte command, no reply wanted.
uint8_t Spi_SendOpcode(uint8_t opcode);
// Two-byte register read (opcode, then `second`); returns reply byte 1 (0x00 where it did not
// arrive).
uint8_t Spi_ReadRegister(uint8_t opcode, uint8_t second);
// The same read; reply byte 1 goes to *value, and the result says whether it arrived.
uint8_t Spi_ReadRegisterWhole(uint8_t opcode, uint8_t second, uint8_t* value);
// Two-byte register write (opcode, value), no reply wanted.
uint8_t Spi_WriteRegister(uint8_t opcode, uint8_t value);

// SST parts power up with every block protected: clears the status register (write enable,
// busy output off, status write enable, the write), a command pause after each.
void Spi_SstUnprotect();

// The progress dot (on a terminal the live line stands in its place).
inline void Spi_ProgressDot() {
    Progress_Dot();
}

// Pages with a number whose low eight bits are zero get a progress dot.
inline bool Spi_DotPage(uint32_t page) {
    return (page & 0xFFu) == 0;
}

#endif  // HSFLASH_FLASH_SPI_OPCODES_H
