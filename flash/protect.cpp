// SPDX-License-Identifier: MIT
// Block protection: the lower region on ISSI and Micron, SST's power-up protection.
#include <algorithm>
#include <bit>
#include <cstdio>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/diagnostics.h"
#include "link/spi_command.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

namespace {

// A status or function register write takes at most 15 ms (ISSI; Micron 8 ms). Each ready poll
// waits at least the bridge's 2 ms latency timer for its short reply, so this many polls give
// the chip 200 ms or more, over ten times the slowest maximum, and a chip that never gets
// ready costs a fraction of a second.
constexpr int kRegisterWritePolls = 100;

// A register read that a resend answered may have been taken by a frame the headstage got
// only part of: the resent bytes complete that frame, and the reply is theirs clocked through
// the chip, not the register. Such a read is made again; only one that needed no resend counts.
constexpr int kRegisterReadAttempts = 3;

// The frame a resend completed may have been long (its length taken from resent bytes) and left
// more reply bytes behind; they would pass for the next read's reply.
void dropStaleReply() {
    Spi_DropStaleReply(kCommandPauseMs);
}

// Reads a register for a decision. True when `value` came from a whole reply that needed no
// resend; false after a stop or when no such reply came (`whole` is then cleared, unless a stop
// held the read back).
bool readTrusted(uint8_t opcode, uint8_t second, uint8_t& value, bool& whole) {
    for (int attempt = 0; attempt < kRegisterReadAttempts; ++attempt) {
        const uint32_t resends = Spi_Resends();
        if (!Spi_ReadRegisterWhole(opcode, second, &value)) {
            if (!Stop_Requested())
                whole = false;
            return false;
        }
        if (Spi_Resends() == resends)
            return true;
        if (Stop_Requested())
            return false;
        dropStaleReply();
    }
    whole = false;
    return false;
}

// Every transfer of a step goes through these; `whole` is cleared by any that did not get its
// whole reply, which a step that reads the chip back cannot see otherwise.
uint8_t readRegister(uint8_t opcode, uint8_t second, bool& whole) {
    uint8_t value = 0;
    readTrusted(opcode, second, value, whole);
    return value;
}

// Write Enable, the register write, then ready polls, since the chip ignores the next Write
// Enable while it is still busy with the write. True when the chip got ready in time.
bool writeAndWait(uint8_t opcode, uint8_t value, bool& whole) {
    if (!Spi_SendOpcode(kWriteEnable) && !Stop_Requested())
        whole = false;
    if (!Spi_WriteRegister(opcode, value) && !Stop_Requested())
        whole = false;
    for (int poll = 0; poll < kRegisterWritePolls; ++poll) {
        uint8_t status = 0;
        const uint32_t resends = Spi_Resends();
        if (Spi_ReadRegisterWhole(kReadStatus, 0x00, &status)) {
            if (Spi_Resends() != resends) {
                // A poll a resend answered is no ready answer to trust, nor what follows it.
                if (Stop_Requested())
                    return true;
                dropStaleReply();
            } else if ((status & kStatusBusy) == 0) {
                return true;
            }
        } else if (Stop_Requested()) {
            // No poll goes out after a stop; the run reports the stop, not this step.
            return true;
        } else {
            whole = false;
        }
    }
    return false;
}

// Writes `value` and reads the register back: true only when the chip took the write, so the
// bits under `mask` read `expected`.
bool writeTaken(uint8_t writeOpcode, uint8_t value, uint8_t readOpcode, uint8_t mask,
                uint8_t expected, bool& whole) {
    if (!writeAndWait(writeOpcode, value, whole))
        return false;
    // After a stop nothing is read back; the run reports the stop, not this step.
    if (Stop_Requested())
        return true;
    uint8_t readBack = 0;
    if (!readTrusted(readOpcode, 0x00, readBack, whole))
        return Stop_Requested();
    return (readBack & mask) == expected;
}

uint8_t protectionFailed() {
    puts("Failed to protect lower part of the flash.");
    return 0;
}

// The family's lower region as its row lays it out: a bottom bit of the function register is
// set first, then the status register's block-protect bits (and a bottom bit among them).
uint8_t protectLower(const LowerProtection& lower, bool& whole) {
    uint8_t statusFiller = 0x00;
    if (lower.bottomIn == BottomBitIn::Function) {
        const uint8_t function = readRegister(kReadFunction, 0x00, whole);
        if ((function & lower.bottomBit) == 0) {
            // Block protection without the bottom bit would guard the top of the chip instead.
            if (!writeTaken(kWriteFunction, lower.bottomBit, kReadFunction, lower.bottomBit,
                            lower.bottomBit, whole))
                return protectionFailed();
            // The status read that follows carries the function value as its filler byte.
            statusFiller = lower.bottomBit;
        }
    }
    const uint8_t status = readRegister(kReadStatus, statusFiller, whole);
    // A read skipped by a stop says nothing about the chip.
    if ((status & lower.mask) == lower.protectedValue || Stop_Requested())
        return 1;
    puts("Protecting lower part of the flash.");
    if (!writeTaken(kWriteStatus, lower.protectedValue, kReadStatus, lower.mask,
                    lower.protectedValue, whole))
        return protectionFailed();
    return 1;
}

}  // namespace

uint8_t Spi_UnprotectLower() {
    // One mask for both families; the write clears the whole register.
    const uint8_t status = Spi_ReadRegister(kReadStatus, 0x00);
    if ((status & kStatusMicronProtect) == 0 || Stop_Requested())
        return 1;
    puts("Unprotecting lower part of the flash.");
    // Only the read-back decides here; the erase that follows checks the chip again.
    bool whole = true;
    if (!writeTaken(kWriteStatus, kStatusCleared, kReadStatus, kStatusMicronProtect, 0, whole)) {
        puts("Failed to unprotect lower part of the flash.");
        return 0;
    }
    return 1;
}

uint8_t Spi_ProtectLower() {
    const LowerProtection& lower = Spi_Family().lower;
    if (lower.mask == 0)
        return 1;
    bool whole = true;
    const uint8_t taken = protectLower(lower, whole);
    if (!taken || Stop_Requested())
        return taken;
    // A register that reads back as set after a lost transfer may not be as it reads: the step
    // does not pass.
    if (!whole) {
        // The tunnel's line stands above "Protecting ..."; say why the run still fails.
        Diag_Line(
            "a transfer failed during the protection step; the run fails although the "
            "protection reads back as set");
        return 0;
    }
    return 1;
}

uint8_t Spi_ProtectedArea(uint8_t status, uint64_t* first, uint64_t* end) {
    const LowerProtection& lower = Spi_Family().lower;
    if (lower.mask == 0)
        return 0;
    const uint64_t chipBytes = uint64_t{g_flash.PageSize} * g_flash.Pages;
    unsigned level = (status & lower.levelBits) >> std::countr_zero(lower.levelBits);
    if (lower.levelTopBit != 0 && chipBytes > lower.levelTopFrom &&
        (status & lower.levelTopBit) != 0)
        level |= 0x8;
    // A bottom bit in the function register is not read: this program only ever sets the
    // bottom, and reading it would cost another transfer.
    const bool bottom = lower.bottomIn != BottomBitIn::Status || (status & lower.bottomBit) != 0;
    if (level == 0)
        return 0;
    // Level n protects 64 KiB << (n - 1), up to the whole chip.
    const uint64_t size = std::min(uint64_t{SectorSize} << (level - 1), chipBytes);
    *first = bottom ? 0 : chipBytes - size;
    *end = *first + size;
    return 1;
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
