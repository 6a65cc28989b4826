// SPDX-License-Identifier: MIT
// Flash operations over the SPI tunnel. Each returns 1 on success and 0 on failure and prints
// its own reasons; `verbose` nonzero adds headings, progress dots and result lines.
#ifndef HSFLASH_FLASH_SPI_FLASH_H
#define HSFLASH_FLASH_SPI_FLASH_H

#include <cstdint>

uint8_t Spi_Identify(uint8_t verbose);
// The JEDEC bytes (manufacturer, memory type, capacity) of the last successful identification;
// zeros before one.
void Spi_IdentifiedJedec(uint8_t id[3]);

// One identification the program accepts, for the help text.
struct SupportedPart {
    const char* family;    // "Winbond W25Q"
    uint8_t manufacturer;  // JEDEC bytes: manufacturer,
    int memoryTypes[2];    // memory type (-1: any; the same twice when there is one),
    uint8_t capacity;      // capacity code
    uint64_t bytes;
};

// Spi_Identify in its two halves: the JEDEC read (manufacturer, memory type, capacity code),
// and the table look-up with its messages, which fills g_flash and, when `part` is not null,
// the row that matched.
void Spi_ReadJedecId(uint8_t (&id)[3]);
uint8_t Spi_IdentifyId(const uint8_t (&id)[3], uint8_t verbose, SupportedPart* part);
// Every row of the identification table, in table order.
void Spi_ListSupportedParts(void (*visit)(const SupportedPart& part));

// The addressed command: opcode and the address's low 24 bits into cmd[0..3]; 4, or 0 when the
// address cannot be reached (cmd untouched; the reason printed), so nothing may be sent. On the
// N25Q256 an address in the other 16 MiB segment first switches the extended address register.
int32_t Spi_SetCommandRW(uint32_t opcode, uint8_t* cmd, uint32_t address);
// Bytes that addressed commands reach: the whole chip, but at most 16 MiB on chips without an
// extended address register.
uint64_t Spi_ReachableBytes();
// Puts the extended address register back to the lower segment, as at power-up, if the run
// moved it (also after a stop); 1 when it is there, 0 (with a line) when that failed.
uint8_t Spi_LeaveUpperSegment();
uint8_t Spi_Check(uint8_t verbose);
uint8_t Spi_Write_Check(uint8_t verbose);

uint8_t Spi_PartialErase(uint32_t size, uint32_t startPage, uint8_t verbose);
uint8_t Spi_Write(const uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose);
uint8_t Spi_Verify(const uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose);
// `size` bytes from the first byte of `startPage` into `data`, with Read commands only; 0 when a
// page's reply did not arrive whole (or a stop cut it short).
uint8_t Spi_Read(uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose);

// Each register write is followed by ready polls and read back; 0 (with the failure line) when
// the chip did not take it. Setting the protection also fails when any of its transfers lost
// its reply, registers read back as set or not.
uint8_t Spi_UnprotectLower();
uint8_t Spi_ProtectLower();
// ISSI and Micron: the byte range [*first, *end) that the block-protect bits of `status`
// cover; 0 when they cover nothing (or the family has no such bits).
uint8_t Spi_ProtectedArea(uint8_t status, uint64_t* first, uint64_t* end);

// Whether the headstage takes several frames in one write: one write holding two Read Status
// frames and a JEDEC read, each no longer than a normal transfer, and one read of their replies.
// 1 when every reply came back whole and right (the identified chip's JEDEC bytes, two equal
// status bytes of an idle chip); 0 otherwise. Sends nothing that can change the chip, counts in
// no failure count and, with `verbose` 0, prints nothing: the caller says what a failure means.
// With `verbose` nonzero a failure gets one line on standard error naming the reason. Call it
// after a successful identification, with the chip idle.
uint8_t Spi_BatchCheck(uint8_t verbose);
// Why the last Spi_BatchCheck failed, in a few words ("the reply came back short"); empty after
// one that passed.
const char* Spi_BatchCheckFailure();

#endif  // HSFLASH_FLASH_SPI_FLASH_H
