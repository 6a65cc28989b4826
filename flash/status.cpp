// SPDX-License-Identifier: MIT
// Addressed commands, register transfers and the two status checks.
#include <cstdio>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/spi_command.h"
#include "link/stop_request.h"

namespace {

struct StatusRule {
    uint8_t mask;
    uint8_t expected;
};

constexpr StatusRule kReady{kStatusBusy, 0x00};

// Reads the status register; 1 when it follows `rule`, else 0 and, when verbose, `mismatch`
// with the value read.
uint8_t checkStatus(StatusRule rule, const char* mismatch, uint8_t verbose) {
    uint8_t status = 0;
    // A status read that did not arrive whole shows 0x00, which would pass for ready: a busy
    // chip would then get its next command, and its ignored reads would be compared as data.
    // One that a stop held back is judged as it reads: the caller ends on the stop.
    const bool arrived = Spi_ReadRegisterWhole(kReadStatus, 0x00, &status) || Stop_Requested();
    if (arrived && (status & rule.mask) == rule.expected)
        return 1;
    if (verbose) {
        Progress_Break();
        printf(mismatch, status);
    }
    return 0;
}

}  // namespace

uint8_t Spi_SendOpcode(uint8_t opcode) {
    return Spi_CommandWhole(&opcode, nullptr, 1);
}

uint8_t Spi_ReadRegister(uint8_t opcode, uint8_t second) {
    uint8_t value = 0;
    Spi_ReadRegisterWhole(opcode, second, &value);
    return value;
}

uint8_t Spi_ReadRegisterWhole(uint8_t opcode, uint8_t second, uint8_t* value) {
    const uint8_t cmd[2] = {opcode, second};
    uint8_t reply[2] = {};
    const uint8_t whole = Spi_CommandWhole(cmd, reply, sizeof cmd);
    *value = reply[1];
    return whole;
}

uint8_t Spi_WriteRegister(uint8_t opcode, uint8_t value) {
    const uint8_t cmd[2] = {opcode, value};
    return Spi_CommandWhole(cmd, nullptr, sizeof cmd);
}

uint8_t Spi_Check(uint8_t verbose) {
    return checkStatus(
        kReady,
        "Error: SPI Status Register [0x%02X] mismatch (Wrong device or device not ready)..\n",
        verbose);
}

uint8_t Spi_Write_Check(uint8_t verbose) {
    return checkStatus({Spi_Family().writeCheckMask, kStatusWriteEnabled},
                       "Error: SPI Write Check Status Register [0x%02X] mismatch (Wrong device or "
                       "device not ready)..\n",
                       verbose);
}
