// Block protection: the lower region on ISSI and Micron, SST's power-up protection.
#include <cstdio>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "platform/d2xx.h"

namespace {

// Micron: BP0..BP2 with the bottom bit; ISSI: BP0..BP2 (the bottom side is the function
// register's). Both protect the lowest 4 MiB.
constexpr uint8_t kMicronLowerProtected = kStatusMicronBottom | kStatusBlockProtect012;
constexpr uint8_t kIssiLowerProtected = kStatusBlockProtect012;

// A register write takes effect only behind a write enable.
void writeEnabled(uint8_t opcode, uint8_t value) {
    Spi_SendOpcode(kWriteEnable);
    Spi_WriteRegister(opcode, value);
}

void protectMicron() {
    const uint8_t status = Spi_ReadRegister(kReadStatus, 0x00);
    if ((status & kStatusMicronProtect) == kMicronLowerProtected)
        return;
    puts("Protecting lower part of the flash.");
    writeEnabled(kWriteStatus, kMicronLowerProtected);
}

void protectIssi() {
    const uint8_t function = Spi_ReadRegister(kReadFunction, 0x00);
    uint8_t statusFiller = 0x00;
    if ((function & kFunctionBottom) == 0) {
        writeEnabled(kWriteFunction, kFunctionBottom);
        // The status read that follows carries the function value as its filler byte.
        statusFiller = kFunctionBottom;
    }
    const uint8_t status = Spi_ReadRegister(kReadStatus, statusFiller);
    if ((status & kStatusIssiBlockProtect) == kIssiLowerProtected)
        return;
    puts("Protecting lower part of the flash.");
    writeEnabled(kWriteStatus, kIssiLowerProtected);
}

}  // namespace

void Spi_UnprotectLower() {
    // One mask for both families; the write clears the whole register.
    const uint8_t status = Spi_ReadRegister(kReadStatus, 0x00);
    if ((status & kStatusMicronProtect) == 0)
        return;
    puts("Unprotecting lower part of the flash.");
    writeEnabled(kWriteStatus, kStatusCleared);
}

void Spi_ProtectLower() {
    switch (g_flash.FlashType) {
        case FLASH_MICRON:
            protectMicron();
            break;
        case FLASH_ISSI:
            protectIssi();
            break;
        default:
            break;
    }
}

void Spi_SstUnprotect() {
    Spi_SendOpcode(kWriteEnable);
    Platform_Sleep(kCommandPauseMs);
    Spi_SendOpcode(kDisableBusyOutput);
    Platform_Sleep(kCommandPauseMs);
    Spi_SendOpcode(kEnableWriteStatus);
    Platform_Sleep(kCommandPauseMs);
    Spi_WriteRegister(kWriteStatus, kStatusCleared);
    Platform_Sleep(kCommandPauseMs);
}
