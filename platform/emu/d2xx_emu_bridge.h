// SPDX-License-Identifier: MIT
// The D2XX front end's own state beside the emulator, shared by its files: the open call, the
// listing and the clock (d2xx_emu.cpp), the settings (d2xx_emu_settings.cpp) and the FIFO data
// path (d2xx_emu_fifo.cpp).
#ifndef HSFLASH_PLATFORM_EMU_D2XX_EMU_BRIDGE_H
#define HSFLASH_PLATFORM_EMU_D2XX_EMU_BRIDGE_H

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "platform/emu/emulator.h"
#include "platform/emu/usb_in_pipe.h"

namespace emu::d2xx {

using emu::Nanos;

// FT2232H facts the bridge models.
constexpr Nanos kMicroframe = 125 * emu::kMicro;  // one high-speed USB microframe
constexpr size_t kReceiveBuffer = 4096;           // the bridge's buffer towards the host
constexpr UCHAR kMinLatency = 2;
constexpr UCHAR kPowerUpLatency = 16;
constexpr ULONG kTransferUnit = 64;
constexpr ULONG kMaxTransfer = 65536;

// The bridge's own state beside the model: the settings that change how data moves, and where
// the scripted faults stand. Renewed at every open. Writes reach the headstage at once, so no
// write time-out applies; transfer sizes, flow control and event characters do not change what
// the FIFO carries and are only traced.
struct Bridge {
    UCHAR bit_mode = FT_BITMODE_RESET;
    ULONG read_timeout_ms = 0;  // 0: no limit
    UCHAR latency_ms = kPowerUpLatency;

    bool command_sent = false;  // the programming command has reached the headstage
    uint32_t writes_after_command = 0;
    uint32_t handshake_read_failures = 0;
    uint32_t silent_polls = 0;
    bool read_fails_next = false;  // a ReadFails fault is armed for the next FT_Read
    // Bytes in host memory not yet read: delivered by ended USB requests, or left by a failed
    // handshake read.
    std::deque<uint8_t> rx;
    emu::UsbInPipe usb;               // the requests and packets on their way into rx
    std::vector<uint8_t> lost_reply;  // where a read whose reply is lost puts it
};

// One per emulated bridge, in the emulator's order; never destroyed (see emulator.cpp). Its
// address is the bridge's handle.
std::vector<std::unique_ptr<Bridge>>& bridges();

Bridge& bridge();
FT_HANDLE handle_of(size_t index);

// A handle names its bridge: the calls that take one speak of that bridge from here on.
bool valid(FT_HANDLE h);

// The snapshot FT_CreateDeviceInfoList takes: the attached bridges' indices.
std::vector<size_t>& listed();

bool sync_mode();
bool in_handshake();

// Builds the event only when it goes somewhere: a run without a trace pays nothing for it.
FT_STATUS record_call(const char* name, std::initializer_list<uint64_t> args, FT_STATUS status,
                      std::span<const uint8_t> data = {}, const std::string& text = {});

// A configuration call: refused on a bad handle, failed with an I/O error when the device's
// faults name it, and otherwise `apply` checks the arguments and takes them.
template <typename Apply>
FT_STATUS configuration_call(FT_HANDLE h, const char* name, std::initializer_list<uint64_t> args,
                             Apply apply) {
    FT_STATUS status = FT_INVALID_HANDLE;
    if (valid(h)) {
        status = FT_IO_ERROR;
        if (emu::config().fail_config_call != name)
            status = apply();
    }
    return record_call(name, args, status);
}

}  // namespace emu::d2xx

#endif  // HSFLASH_PLATFORM_EMU_D2XX_EMU_BRIDGE_H
