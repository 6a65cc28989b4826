// SPDX-License-Identifier: MIT
// The FIFO data path: writes carried to the headstage, its replies queued in the bridge and
// read back as the bridge's USB requests deliver them (usb_in_pipe.h), each costed on the
// virtual clock; the scripted transfer faults act here.
#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "platform/emu/d2xx_emu_bridge.h"

using namespace emu::d2xx;

namespace {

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

// What the ended USB requests have brought into host memory by now.
size_t waiting_now() {
    Bridge& b = bridge();
    b.usb.run_until(emu::clock().now(), emu::headstage(), b.rx);
    return b.rx.size();
}

}  // namespace

extern "C" {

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
    std::span<const uint8_t> delivered = data;
    if (const emu::TransferFault* part =
            transfer > 0 ? fault_for(transfer, Kind::PartialWrite) : nullptr) {
        delivered = data.first(std::min<size_t>(part->count, data.size()));
        emu::note("fault: write " + std::to_string(transfer) + " cut to its first " +
                  std::to_string(delivered.size()) + " bytes");
    }
    // The queue is counted only when a reply is to be cut: every other write leaves it alone.
    const emu::TransferFault* cut = transfer > 0 ? fault_for(transfer, Kind::ShortReply) : nullptr;
    const bool lost = transfer > 0 && fault_for(transfer, Kind::LostReply) != nullptr;
    const size_t before = cut != nullptr || lost ? queued_total() : 0;
    hs.receive(delivered);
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
    const size_t pending = b.rx.size() + b.usb.held() + queued_total();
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
    auto take = [&] {
        const size_t n = std::min<size_t>(dwBytesToRead - got, b.rx.size());
        std::copy_n(b.rx.begin(), n, buffer + got);
        b.rx.erase(b.rx.begin(), b.rx.begin() + static_cast<std::ptrdiff_t>(n));
        got += n;
    };
    take();
    // The read returns once the bytes asked for are in host memory, that is when the request
    // that brings the last of them ends; or at the time-out, which cancels the pending request.
    Nanos delivered = start;
    bool timed_out = false;
    bool nothing_coming = false;
    if (sync_mode()) {
        while (got < dwBytesToRead) {
            if (!limited && b.usb.held() == 0 && !hs.next_byte_time()) {
                nothing_coming = true;
                break;
            }
            Nanos ended = 0;
            if (!b.usb.run_to_delivery(limited ? deadline : UINT64_MAX, hs, b.rx, &ended)) {
                timed_out = true;
                break;
            }
            delivered = std::max(delivered, ended);
            take();
        }
    } else {
        timed_out = got < dwBytesToRead && limited;
        nothing_coming = got < dwBytesToRead && !limited;
    }
    if (timed_out) {
        b.usb.cancel(deadline, hs, b.rx);
        take();
        clock.advance_to(deadline);
    } else if (nothing_coming) {
        // No time-out and nothing more will ever come: waiting would never end.
        clock.advance_to(b.usb.time());
        emu::note("FT_Read: no read time-out and no more bytes coming; returning " +
                  std::to_string(got) + " of " + std::to_string(dwBytesToRead));
    } else {
        clock.advance_to(delivered + usb_time(static_cast<DWORD>(got)));
    }
    const std::span<const uint8_t> received(buffer, got);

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

}  // extern "C"
