// SPDX-License-Identifier: MIT
// The D2XX seam over the emulated headstages: FT2232H bridges listed and found by description
// or serial number, their settings in the trace, FIFO data moved in synchronous FIFO mode only,
// and every transfer costed on the bridge's virtual clock. Scripted faults from the bridge's
// configuration take effect here.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/d2xx_listing.h"
#include "platform/emu/d2xx_emu_bridge.h"

namespace emu::d2xx {

std::vector<std::unique_ptr<Bridge>>& bridges() {
    static auto* all = new std::vector<std::unique_ptr<Bridge>>;
    while (all->size() < emu::bridge_count())
        all->push_back(std::make_unique<Bridge>());
    return *all;
}

Bridge& bridge() {
    return *bridges()[emu::selected_bridge()];
}

FT_HANDLE handle_of(size_t index) {
    return bridges()[index].get();
}

// A handle names its bridge: the calls that take one speak of that bridge from here on.
bool valid(FT_HANDLE h) {
    if (h == nullptr)
        return false;
    const std::vector<std::unique_ptr<Bridge>>& all = bridges();
    const size_t n = emu::bridge_count();
    for (size_t i = 0; i < n; ++i) {
        if (all[i].get() == h) {
            emu::select_bridge(i);
            return emu::device_open();
        }
    }
    return false;
}

std::vector<size_t>& listed() {
    static auto* indices = new std::vector<size_t>;
    return *indices;
}

bool sync_mode() {
    return (bridge().bit_mode & FT_BITMODE_SYNC_FIFO) != 0;
}

bool in_handshake() {
    return bridge().command_sent && bridge().writes_after_command == 0;
}

FT_STATUS record_call(const char* name, std::initializer_list<uint64_t> args, FT_STATUS status,
                      std::span<const uint8_t> data, const std::string& text) {
    if (emu::tracing()) {
        emu::record({.kind = emu::TraceEvent::Kind::Call,
                     .time = emu::clock().now(),
                     .name = name,
                     .args = args,
                     .text = text,
                     .status = status,
                     .data = {data.begin(), data.end()}});
    }
    return status;
}

}  // namespace emu::d2xx

using namespace emu::d2xx;

extern "C" {

FT_STATUS FT_OpenEx(void* pArg1, DWORD Flags, FT_HANDLE* pHandle) {
    std::string wanted;
    if (pArg1 != nullptr &&
        (Flags == FT_OPEN_BY_DESCRIPTION || Flags == FT_OPEN_BY_SERIAL_NUMBER)) {
        wanted = static_cast<const char*>(pArg1);
    }
    auto done = [&](FT_STATUS status) {
        return record_call("FT_OpenEx", {Flags}, status, {}, wanted);
    };
    if (!emu::configured() && !emu::configure_from_environment()) {
        return done(FT_DEVICE_NOT_FOUND);  // the message naming the bad setting is out
    }
    // The first bridge with that description (or serial) that this process has not opened yet.
    const bool by_serial = Flags == FT_OPEN_BY_SERIAL_NUMBER;
    std::vector<size_t> matching;
    std::optional<size_t> chosen;
    if (pArg1 != nullptr && (by_serial || Flags == FT_OPEN_BY_DESCRIPTION)) {
        for (size_t i = 0; i < emu::bridge_count(); ++i) {
            const emu::BridgeListing b = emu::bridge_listing(i);
            if (b.attached && wanted == (by_serial ? b.serial : b.description)) {
                matching.push_back(i);
                if (!chosen && !b.open_here)
                    chosen = i;
            }
        }
    }
    if (!matching.empty())
        emu::select_bridge(chosen.value_or(matching.front()));
    if (!emu::setup_error().empty()) {
        emu::console_line(emu::setup_error());
        return done(FT_DEVICE_NOT_FOUND);
    }
    if (pHandle == nullptr)
        return done(FT_INVALID_PARAMETER);
    if (matching.empty())
        return done(FT_DEVICE_NOT_FOUND);
    if (!chosen)
        return done(FT_DEVICE_NOT_OPENED);
    if (emu::config().fail_open)
        return done(FT_DEVICE_NOT_OPENED);
    if (!by_serial && matching.size() > 1) {
        // Which one of several is taken depends on the order of the list; say which.
        emu::console_line(std::to_string(matching.size()) + " bridges \"" + wanted +
                          "\" are attached; opening the one with serial number " +
                          emu::config().serial + " (--serial chooses)");
    }
    std::string error;
    if (!emu::power_up(&error)) {
        emu::console_line(error);
        return done(FT_DEVICE_NOT_OPENED);
    }
    bridge() = Bridge{};
    bridge().usb.reset(emu::clock().now(), Nanos{kPowerUpLatency} * emu::kMilli);
    *pHandle = handle_of(emu::selected_bridge());
    return done(FT_OK);
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) {
    if (!valid(ftHandle))
        return record_call("FT_Close", {}, FT_INVALID_HANDLE);
    std::string error;
    FT_STATUS status = FT_OK;
    if (!emu::power_down(&error)) {
        emu::console_line(error);
        status = FT_IO_ERROR;
    }
    record_call("FT_Close", {}, status);
    emu::note("virtual time " + std::to_string(emu::clock().now()) + " ns");
    return status;
}

FT_STATUS FT_CreateDeviceInfoList(DWORD* lpdwNumDevs) {
    if (!emu::configured() && !emu::configure_from_environment())
        return FT_DEVICE_NOT_FOUND;
    std::vector<size_t>& snapshot = listed();
    snapshot.clear();
    for (size_t i = 0; i < emu::bridge_count(); ++i) {
        if (emu::bridge_listing(i).attached)
            snapshot.push_back(i);
    }
    const FT_STATUS status = lpdwNumDevs == nullptr ? FT_INVALID_PARAMETER : FT_OK;
    if (lpdwNumDevs != nullptr)
        *lpdwNumDevs = static_cast<DWORD>(snapshot.size());
    // Every attached bridge is asked for its strings, so each trace shows the listing.
    const size_t selected = emu::selected_bridge();
    for (size_t i : snapshot) {
        emu::select_bridge(i);
        record_call("FT_CreateDeviceInfoList", {}, status);
    }
    emu::select_bridge(selected);
    return status;
}

FT_STATUS FT_GetDeviceInfoDetail(DWORD dwIndex, DWORD* lpdwFlags, DWORD* lpdwType, DWORD* lpdwID,
                                 DWORD* lpdwLocId, void* lpSerialNumber, void* lpDescription,
                                 FT_HANDLE* pftHandle) {
    const std::vector<size_t>& snapshot = listed();
    if (dwIndex >= snapshot.size())
        return FT_DEVICE_NOT_FOUND;
    const size_t index = snapshot[dwIndex];
    emu::BridgeListing b = emu::bridge_listing(index);
    constexpr DWORD kFtdiId = 0x0403u << 16 | 0x6010u;
    // FTDI's library cannot ask a device that another process holds: flags and type only.
    const bool blank = b.open_elsewhere && b.busy_listed_blank;
    if (blank) {
        b.serial.clear();
        b.description.clear();
        b.location = 0;
    }
    if (lpdwFlags != nullptr) {
        *lpdwFlags = FT_FLAGS_HISPEED;
        if (b.open_here || b.open_elsewhere)
            *lpdwFlags |= FT_FLAGS_OPENED;
    }
    if (lpdwType != nullptr)
        *lpdwType = FT_DEVICE_2232H;
    if (lpdwID != nullptr)
        *lpdwID = blank ? 0 : kFtdiId;
    if (lpdwLocId != nullptr)
        *lpdwLocId = b.location;
    d2xx_listing::fill_string(lpSerialNumber, b.serial, FT_SERIAL_NUMBER_SIZE);
    d2xx_listing::fill_string(lpDescription, b.description, FT_DESCRIPTION_SIZE);
    if (pftHandle != nullptr)
        *pftHandle = b.open_here ? handle_of(index) : nullptr;
    const size_t selected = emu::selected_bridge();
    emu::select_bridge(index);
    record_call("FT_GetDeviceInfoDetail", {dwIndex}, FT_OK);
    emu::select_bridge(selected);
    return FT_OK;
}

void Platform_Sleep(uint32_t ms) {
    emu::VirtualClock& clock = emu::clock();
    emu::record({.kind = emu::TraceEvent::Kind::Sleep,
                 .time = clock.now(),
                 .name = "Platform_Sleep",
                 .sleep_ms = ms});
    clock.advance(Nanos{ms} * emu::kMilli);
}

// Not traced: reading the clock is no event on the device.
uint64_t Platform_NowNs(void) {
    return emu::clock().now();
}

// Not traced either: it tells the emulator about the host, not the device.
void Platform_ProgramFile(const char* path) {
    if (path != nullptr && *path != '\0')
        emu::add_program_file(path);
}

// Nothing to end: an emulated write never waits for the headstage.
void Platform_RequestStop(void) {}

}  // extern "C"
