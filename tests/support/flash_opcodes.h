// SPDX-License-Identifier: MIT
// The flash opcodes and status bits the tests send and read, with their datasheet names, written
// out apart from the program's and the emulator's own so that a wrong code there shows.
#ifndef HSFLASH_TESTS_SUPPORT_FLASH_OPCODES_H
#define HSFLASH_TESTS_SUPPORT_FLASH_OPCODES_H

#include <cstdint>

namespace flash_opcodes {

constexpr uint8_t kWriteStatus = 0x01;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kWriteFunction = 0x42;      // ISSI
constexpr uint8_t kReadFunction = 0x48;       // ISSI
constexpr uint8_t kEnableWriteStatus = 0x50;  // SST EWSR; Micron: clear flag status
constexpr uint8_t kResetEnable = 0x66;
constexpr uint8_t kReadFlagStatus = 0x70;     // Micron
constexpr uint8_t kEnableBusyOutput = 0x70;   // SST EBSY
constexpr uint8_t kDisableBusyOutput = 0x80;  // SST DBSY
constexpr uint8_t kResetMemory = 0x99;
constexpr uint8_t kJedecId = 0x9F;
constexpr uint8_t kWordProgram = 0xAD;  // SST AAI
constexpr uint8_t kSectorErase = 0xD8;

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;
constexpr uint8_t kStatusWordProgram = 0x40;  // SST AAI

}  // namespace flash_opcodes

#endif  // HSFLASH_TESTS_SUPPORT_FLASH_OPCODES_H
