// SPDX-License-Identifier: MIT
// --read: the flash, or a part of it, into memory; the chip is only read.
#ifndef HSFLASH_APP_READ_FLASH_H
#define HSFLASH_APP_READ_FLASH_H

#include <cstdint>
#include <vector>

// Identifies the chip, checks that the range (from the first byte of page `offsetText`, 0 when
// null, `lengthText` bytes, to the end when null) lies within what the commands reach, and
// reads it into *data. 1 on success; 0 with every reason printed. A stop request ends it early.
uint8_t ReadFlash(const char* offsetText, const char* lengthText, std::vector<uint8_t>* data);

#endif  // HSFLASH_APP_READ_FLASH_H
