// SPDX-License-Identifier: MIT
// The D2XX seam over the emulated headstages: FT2232H bridges listed and found by description
// or serial number, their settings in the trace, FIFO data moved in synchronous FIFO mode only,
// and every transfer costed on the bridge's virtual clock. Scripted faults from the bridge's
// configuration take effect here.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "platform/emu/emulator.h"

namespace {

using emu::Nanos;

// FT2232H facts the bridge models.
constexpr Nanos kMicroframe = 125 * emu::kMicro;  // one high-speed USB microframe
constexpr size_t kReceiveBuffer = 4096;           // the bridge's buffer towards the host
constexpr DWORD kPacketPayload = 510;             // 512-byte packet less two status bytes
constexpr UCHAR kMinLatency = 2;
constexpr ULONG kTransferUnit = 64;
constexpr ULONG kMaxTransfer = 65536;

// The bridge's own state beside the model: the settings that change how data moves, and where
// the scripted faults stand. Renewed at every open. Writes reach the headstage at once, so no
// write time-out applies; transfer sizes, flow control and event characters do not change what
// the FIFO carries and are only traced.
struct Bridge {
    UCHAR bit_mode = FT_BITMODE_RESET;
    ULONG read_timeout_ms = 0;  // 0: no limit
    UCHAR latency_ms = 16;

    bool command_sent = false;  // the programming command has reached the headstage
    uint32_t writes_after_command = 0;
    uint32_t handshake_read_failures = 0;
    uint32_t silent_polls = 0;
    bool read_fails_next = false;  // a ReadFails fault is armed for the next FT_Read
    // Bytes taken from the headstage but not delivered (a failed handshake read leaves them).
    std::deque<uint8_t> rx;
    std::vector<uint8_t> lost_reply;  // where a read whose reply is lost puts it
};

// One per emulated bridge, in the emulator's order; never destroyed (see emulator.cpp). Its
// address is the bridge's handle.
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
    const size_t n = emu::bridge_count();
    for (size_t i = 0; i < n; ++i) {
        if (handle_of(i) == h) {
            emu::select_bridge(i);
            return emu::device_open();
        }
    }
    return false;
}

// The snapshot FT_CreateDeviceInfoList takes: the attached bridges' indices.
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

// Builds the event only when it goes somewhere: a run without a trace pays nothing for it.
FT_STATUS record_call(const char* name, std::initializer_list<uint64_t> args, FT_STATUS status,
                      std::span<const uint8_t> data = {}, const std::string& text = {}) {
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

// A setting the model only traces.
FT_STATUS accepted() {
    return FT_OK;
}

Nanos usb_time(DWORD bytes) {
    return Nanos{bytes} * emu::config().usb_byte_time;
}

const emu::TransferFault* fault_for(uint32_t transfer, emu::TransferFault::Kind kind) {
    for (const emu::TransferFault& f : emu::config().transfer_faults) {
        if (f.kind != kind)
            continue;
        if (kind == emu::TransferFault::Kind::NoReply ||
            kind == emu::TransferFault::Kind::LostReply) {
            if (transfer >= f.transfer && transfer - f.transfer < f.count)
                return &f;
        } else if (transfer == f.transfer) {
            return &f;
        }
    }
    return nullptr;
}

bool carries_command(const uint8_t* data, DWORD size) {
    return std::search(data, data + size, emu::kProgrammingCommand.begin(),
                       emu::kProgrammingCommand.end()) != data + size;
}

size_t queued_total() {
    return emu::headstage().available(UINT64_MAX);
}

// Everything the headstage has sent by now and the bridge holds.
size_t waiting_now() {
    return bridge().rx.size() + emu::headstage().available(emu::clock().now());
}

}  // namespace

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
        std::fprintf(stderr, "hsflash-emu: %s\n", emu::setup_error().c_str());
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
        std::fprintf(stderr,
                     "hsflash-emu: %zu bridges \"%s\" are attached; opening the one with serial "
                     "number %s (--serial chooses)\n",
                     matching.size(), wanted.c_str(), emu::config().serial.c_str());
    }
    std::string error;
    if (!emu::power_up(&error)) {
        std::fprintf(stderr, "hsflash-emu: %s\n", error.c_str());
        return done(FT_DEVICE_NOT_OPENED);
    }
    bridge() = Bridge{};
    *pHandle = handle_of(emu::selected_bridge());
    return done(FT_OK);
}

FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucMode) {
    if (!valid(ftHandle))
        return record_call("FT_SetBitMode", {ucMask, ucMode}, FT_INVALID_HANDLE);
    FT_STATUS status = FT_OK;
    if (emu::config().fail_sync_mode && ucMode == FT_BITMODE_SYNC_FIFO) {
        status = FT_IO_ERROR;
    } else {
        bridge().bit_mode = ucMode;
    }
    return record_call("FT_SetBitMode", {ucMask, ucMode}, status);
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, ULONG ulInTransferSize, ULONG ulOutTransferSize) {
    return configuration_call(
        ftHandle, "FT_SetUSBParameters", {ulInTransferSize, ulOutTransferSize}, [&] {
            auto ok_size = [](ULONG n) {
                return n >= kTransferUnit && n <= kMaxTransfer && n % kTransferUnit == 0;
            };
            const bool ok =
                ok_size(ulInTransferSize) && (ulOutTransferSize == 0 || ok_size(ulOutTransferSize));
            return ok ? FT_OK : FT_INVALID_PARAMETER;
        });
}

FT_STATUS FT_SetFlowControl(FT_HANDLE ftHandle, USHORT usFlowControl, UCHAR uXon, UCHAR uXoff) {
    return configuration_call(ftHandle, "FT_SetFlowControl", {usFlowControl, uXon, uXoff},
                              accepted);
}

FT_STATUS FT_SetChars(FT_HANDLE ftHandle, UCHAR uEventCh, UCHAR uEventChEn, UCHAR uErrorCh,
                      UCHAR uErrorChEn) {
    return configuration_call(ftHandle, "FT_SetChars", {uEventCh, uEventChEn, uErrorCh, uErrorChEn},
                              accepted);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ulReadTimeout, ULONG ulWriteTimeout) {
    return configuration_call(ftHandle, "FT_SetTimeouts", {ulReadTimeout, ulWriteTimeout}, [&] {
        bridge().read_timeout_ms = ulReadTimeout;
        return FT_OK;
    });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE ftHandle, UCHAR ucLatency) {
    return configuration_call(ftHandle, "FT_SetLatencyTimer", {ucLatency}, [&] {
        if (ucLatency < kMinLatency)
            return FT_INVALID_PARAMETER;
        bridge().latency_ms = ucLatency;
        return FT_OK;
    });
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, ULONG ulMask) {
    return configuration_call(ftHandle, "FT_Purge", {ulMask}, [&] {
        if ((ulMask & FT_PURGE_RX) != 0) {
            // Only what has reached the bridge goes; the headstage's later bytes still come.
            bridge().rx.clear();
            emu::headstage().take(nullptr, SIZE_MAX, emu::clock().now());
        }
        // Writes reach the headstage at once, so the transmit side never holds anything.
        return FT_OK;
    });
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes) {
    if (!valid(ftHandle))
        return record_call("FT_GetQueueStatus", {}, FT_INVALID_HANDLE);
    if (dwRxBytes == nullptr)
        return record_call("FT_GetQueueStatus", {}, FT_INVALID_PARAMETER);
    // Polled back to back by the host, so each poll must cost time: one microframe.
    emu::clock().advance(kMicroframe);
    Bridge& b = bridge();
    DWORD waiting = sync_mode() ? static_cast<DWORD>(waiting_now()) : 0;
    if (waiting > 0 && in_handshake() && b.silent_polls < emu::config().silent_polls) {
        ++b.silent_polls;
        waiting = 0;
    }
    *dwRxBytes = waiting;
    return record_call("FT_GetQueueStatus", {}, FT_OK);
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToWrite,
                   DWORD* lpBytesWritten) {
    if (!valid(ftHandle))
        return record_call("FT_Write", {dwBytesToWrite}, FT_INVALID_HANDLE);
    if ((lpBuffer == nullptr && dwBytesToWrite > 0) || lpBytesWritten == nullptr) {
        return record_call("FT_Write", {dwBytesToWrite}, FT_INVALID_PARAMETER);
    }
    const auto* bytes = static_cast<const uint8_t*>(lpBuffer);
    const std::span<const uint8_t> data(bytes, dwBytesToWrite);
    auto done = [&](FT_STATUS status, DWORD written) {
        *lpBytesWritten = written;
        return record_call("FT_Write", {dwBytesToWrite}, status, data);
    };
    Bridge& b = bridge();
    emu::Headstage& hs = emu::headstage();
    const emu::DeviceConfig& cfg = emu::config();
    using Kind = emu::TransferFault::Kind;

    uint32_t transfer = 0;  // this write's number after the programming command
    if (!b.command_sent) {
        if (cfg.fail_command_write && sync_mode() && carries_command(bytes, dwBytesToWrite)) {
            return done(FT_IO_ERROR, 0);
        }
    } else {
        transfer = ++b.writes_after_command;
        if (fault_for(transfer, Kind::WriteFails))
            return done(FT_IO_ERROR, 0);
    }
    emu::clock().advance(usb_time(dwBytesToWrite));
    if (!sync_mode())
        return done(FT_OK, dwBytesToWrite);  // accepted, never reaches the FIFO
    if (transfer > 0 && fault_for(transfer, Kind::NoReply)) {
        emu::note("fault: write " + std::to_string(transfer) + " lost");
        return done(FT_OK, dwBytesToWrite);
    }
    // The queue is counted only when a reply is to be cut: every other write leaves it alone.
    const emu::TransferFault* cut = transfer > 0 ? fault_for(transfer, Kind::ShortReply) : nullptr;
    const bool lost = transfer > 0 && fault_for(transfer, Kind::LostReply) != nullptr;
    const size_t before = cut != nullptr || lost ? queued_total() : 0;
    hs.receive(data);
    if (!b.command_sent && hs.programming_mode())
        b.command_sent = true;
    if (cut != nullptr || lost) {
        const size_t produced = queued_total() - before;
        const size_t keep = lost ? 0 : std::min<size_t>(cut->count, produced);
        hs.drop_newest(produced - keep);
        emu::note(lost ? "fault: reply to write " + std::to_string(transfer) + " lost after it ran"
                       : "fault: reply to write " + std::to_string(transfer) + " cut to " +
                             std::to_string(keep) + " bytes");
    }
    // The bridge holds 4 KiB for the host; a reply that piles up beyond it while the host is not
    // reading is lost.
    const size_t pending = b.rx.size() + queued_total();
    if (pending > kReceiveBuffer) {
        hs.drop_newest(pending - kReceiveBuffer);
        emu::note("receive buffer full: " + std::to_string(pending - kReceiveBuffer) +
                  " reply bytes lost");
    }
    if (transfer > 0 && fault_for(transfer, Kind::ReadFails))
        b.read_fails_next = true;
    return done(FT_OK, dwBytesToWrite);
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead, DWORD* lpBytesReturned) {
    if (!valid(ftHandle))
        return record_call("FT_Read", {dwBytesToRead}, FT_INVALID_HANDLE);
    if ((lpBuffer == nullptr && dwBytesToRead > 0) || lpBytesReturned == nullptr) {
        return record_call("FT_Read", {dwBytesToRead}, FT_INVALID_PARAMETER);
    }
    Bridge& b = bridge();
    emu::VirtualClock& clock = emu::clock();
    emu::Headstage& hs = emu::headstage();
    const Nanos start = clock.now();
    const bool limited = b.read_timeout_ms != 0;
    const Nanos deadline = start + Nanos{b.read_timeout_ms} * emu::kMilli;

    // Straight into the caller's buffer, nothing allocated per read; except for a read that is
    // to fail with its reply lost, which must leave the caller's buffer as it was.
    const bool handshake_fails =
        in_handshake() && b.handshake_read_failures < emu::config().read_fail_during_wait;
    const bool reply_lost = !handshake_fails && b.read_fails_next;
    if (reply_lost)
        b.lost_reply.resize(dwBytesToRead);
    auto* buffer = reply_lost ? b.lost_reply.data() : static_cast<uint8_t*>(lpBuffer);
    size_t got = 0;
    Nanos last = start;
    while (got < dwBytesToRead && !b.rx.empty()) {
        buffer[got++] = b.rx.front();
        b.rx.pop_front();
    }
    if (sync_mode()) {
        while (got < dwBytesToRead) {
            std::optional<Nanos> next = hs.next_byte_time();
            if (!next || (limited && *next > deadline))
                break;
            got += hs.take(buffer + got, dwBytesToRead - got, *next);
            last = std::max(last, *next);
        }
    }
    const std::span<const uint8_t> received(buffer, got);

    if (got == dwBytesToRead) {
        // The bridge hands a short packet over when its latency timer runs out.
        const Nanos latency =
            dwBytesToRead < kPacketPayload ? Nanos{b.latency_ms} * emu::kMilli : 0;
        clock.advance_to(std::max(start, last + latency) + usb_time(dwBytesToRead));
    } else if (limited) {
        clock.advance_to(deadline);
    } else {
        // No time-out and nothing more will ever come: waiting would never end.
        clock.advance_to(last);
        emu::note("FT_Read: no read time-out and no more bytes coming; returning " +
                  std::to_string(got) + " of " + std::to_string(dwBytesToRead));
    }

    if (handshake_fails) {
        // The failed read shows what it saw but keeps it for the next read.
        ++b.handshake_read_failures;
        b.rx.insert(b.rx.begin(), received.begin(), received.end());
        *lpBytesReturned = 0;
        return record_call("FT_Read", {dwBytesToRead}, FT_IO_ERROR, received);
    }
    if (reply_lost) {
        // The reply is lost with the failed read.
        b.read_fails_next = false;
        *lpBytesReturned = 0;
        return record_call("FT_Read", {dwBytesToRead}, FT_IO_ERROR);
    }
    *lpBytesReturned = static_cast<DWORD>(got);
    return record_call("FT_Read", {dwBytesToRead}, FT_OK, received);
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) {
    if (!valid(ftHandle))
        return record_call("FT_Close", {}, FT_INVALID_HANDLE);
    std::string error;
    FT_STATUS status = FT_OK;
    if (!emu::power_down(&error)) {
        std::fprintf(stderr, "hsflash-emu: %s\n", error.c_str());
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
    const emu::BridgeListing b = emu::bridge_listing(index);
    constexpr DWORD kFtdiId = 0x0403u << 16 | 0x6010u;
    if (lpdwFlags != nullptr) {
        *lpdwFlags = FT_FLAGS_HISPEED;
        if (b.open_here || b.open_elsewhere)
            *lpdwFlags |= FT_FLAGS_OPENED;
    }
    if (lpdwType != nullptr)
        *lpdwType = FT_DEVICE_2232H;
    if (lpdwID != nullptr)
        *lpdwID = kFtdiId;
    if (lpdwLocId != nullptr)
        *lpdwLocId = b.location;
    auto put = [](void* out, const std::string& text, size_t size) {
        if (out == nullptr)
            return;
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        static_cast<char*>(out)[n] = '\0';
    };
    put(lpSerialNumber, b.serial, FT_SERIAL_NUMBER_SIZE);
    put(lpDescription, b.description, FT_DESCRIPTION_SIZE);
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

}  // extern "C"
