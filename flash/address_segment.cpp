// SPDX-License-Identifier: MIT
// The N25Q256's upper 16 MiB. An addressed command carries 24 bits; the part's extended address
// register (written with 0xC5 after Write Enable, read with 0xC8) supplies bit 24 to every such
// command. The register is used here rather than the part's 4-byte opcodes (0x12, 0x13, 0xDC):
// it is documented for every N25Q256 revision, where the 4-byte program and read are missing
// from early silicon, and it reads back, so each switch is confirmed before a command relies on
// it. A run that never leaves the lower 16 MiB sends nothing here at all.
#include <cstdio>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/diagnostics.h"
#include "link/spi_command.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

namespace {

constexpr uint32_t kSegmentShift = 24;
// Register values: bit 0 is address bit 24; the power-up value selects the lower segment.
constexpr uint8_t kLowerSegment = 0;
// Before the register goes back: the ready wait, as long as the slowest sector erase is allowed.
constexpr uint32_t kRestorePollMs = 10;

// What the register holds as far as this run knows; `unsure` after a switch that did not read
// back, until one that does.
uint8_t segment = kLowerSegment;
bool unsure = false;
// A switch frame went without its whole reply: the headstage may be mid-frame, so any bytes
// sent after it could complete a command the chip runs; the register is not touched again.
bool linkLost = false;

bool hasRegister() {
    return Spi_Family().extendedAddress &&
           uint64_t{g_flash.PageSize} * g_flash.Pages > kAddressLimit;
}

// Each frame once: a resend after a lost reply may be read for the wrong frame, and the
// read-back could then confirm a switch that did not happen. After a stop only the commands
// that put the register back go out.
uint8_t send(const uint8_t* cmd, uint8_t* reply, int32_t len) {
    const uint8_t whole = Stop_Requested() ? Spi_CommandDespiteStop(cmd, reply, len)
                                           : Spi_CommandOnce(cmd, reply, len);
    if (!whole)
        linkLost = true;
    return whole;
}

// Write Enable, the register write, and the read-back; true when it reads back as `value`.
bool writeRegister(uint8_t value) {
    const uint8_t enable = kWriteEnable;
    const uint8_t write[2] = {kWriteExtendedAddress, value};
    const uint8_t read[2] = {kReadExtendedAddress, 0x00};
    uint8_t reply[2] = {};
    if (!send(&enable, nullptr, 1) || !send(write, nullptr, sizeof write) ||
        !send(read, reply, sizeof read))
        return false;
    return (reply[1] & kExtendedAddressA24) == value;
}

}  // namespace

void Spi_ResetSegment() {
    segment = kLowerSegment;
    unsure = false;
    linkLost = false;
}

uint64_t Spi_ReachableBytes() {
    const uint64_t chip = uint64_t{g_flash.PageSize} * g_flash.Pages;
    return hasRegister() || chip < kAddressLimit ? chip : kAddressLimit;
}

uint32_t Spi_PagesInSegment(uint32_t page, uint32_t count) {
    const uint64_t pageSize = g_flash.PageSize;
    const uint64_t segmentEnd = ((uint64_t{page} * pageSize >> kSegmentShift) + 1) << kSegmentShift;
    const uint64_t left = (segmentEnd - uint64_t{page} * pageSize) / pageSize;
    return left < count ? static_cast<uint32_t>(left) : count;
}

int32_t Spi_SetCommandRW(uint32_t opcode, uint8_t* cmd, uint32_t address) {
    const uint8_t wanted = static_cast<uint8_t>(address >> kSegmentShift);
    if (wanted != segment || unsure) {
        // A chip without the register cannot take the address: sending its low 24 bits would
        // land in the first 16 MiB.
        if (!hasRegister() || Stop_Requested() || linkLost)
            return 0;
        const bool switched = writeRegister(wanted);
        segment = wanted;
        unsure = !switched;
        if (!switched) {
            if (!Stop_Requested() && !linkLost)
                Diag_Line(
                    "the extended address register did not take segment %u for the address "
                    "0x%07x; no command is sent there",
                    wanted, address);
            return 0;
        }
    }
    cmd[0] = static_cast<uint8_t>(opcode);
    cmd[1] = static_cast<uint8_t>(address >> 16);
    cmd[2] = static_cast<uint8_t>(address >> 8);
    cmd[3] = static_cast<uint8_t>(address);
    return kAddressedCommandSize;
}

uint8_t Spi_LeaveUpperSegment() {
    if (segment == kLowerSegment && !unsure)
        return 1;
    if (linkLost) {
        Diag_Line(
            "the extended address register may still select the upper 16 MiB: a command to it "
            "got no whole reply, so nothing more is sent; commands and the FPGA's configuration "
            "read from 0x1000000 until the headstage is powered off and on");
        return 0;
    }
    // A program or erase may still run (a stop or a failure ends the run at any point); the
    // chip ignores register writes until it is done.
    const uint8_t poll[2] = {kReadStatus, 0x00};
    const uint32_t waitMs = (g_flash.SectorErase + 1) * 1000;
    bool ready = false;
    for (uint32_t waited = 0;; waited += kRestorePollMs) {
        uint8_t reply[2] = {};
        if (!send(poll, reply, sizeof poll))
            break;  // the link is gone: no wait mends that
        ready = (reply[1] & kStatusBusy) == 0;
        if (ready || waited >= waitMs)
            break;
        Platform_Sleep(kRestorePollMs);
    }
    if (ready && writeRegister(kLowerSegment)) {
        Spi_ResetSegment();
        return 1;
    }
    Diag_Line(
        "the extended address register may still select the upper 16 MiB: commands and the "
        "FPGA's configuration read from 0x1000000 until the headstage is powered off and on");
    return 0;
}
