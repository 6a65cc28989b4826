// SPDX-License-Identifier: MIT
// The bridge's settings: bit mode, transfer sizes, flow control, event characters, time-outs,
// latency timer and purge, checked as the driver checks them and traced. Only the bit mode, the
// read time-out, the latency timer and a purge change what the FIFO does.
#include "platform/emu/d2xx_emu_bridge.h"

using namespace emu::d2xx;

namespace {

// A setting the model only traces.
FT_STATUS accepted() {
    return FT_OK;
}

}  // namespace

extern "C" {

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
            if (!ok)
                return FT_INVALID_PARAMETER;
            bridge().usb.set_request_size(ulInTransferSize);
            return FT_OK;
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
        Bridge& b = bridge();
        b.latency_ms = ucLatency;
        b.usb.set_latency(emu::clock().now(), Nanos{ucLatency} * emu::kMilli, emu::headstage(),
                          b.rx);
        return FT_OK;
    });
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, ULONG ulMask) {
    return configuration_call(ftHandle, "FT_Purge", {ulMask}, [&] {
        if ((ulMask & FT_PURGE_RX) != 0) {
            // Only what has reached the bridge goes; the headstage's later bytes still come.
            Bridge& b = bridge();
            b.usb.run_until(emu::clock().now(), emu::headstage(), b.rx);
            b.rx.clear();
            b.usb.purge();
            emu::headstage().take(nullptr, SIZE_MAX, emu::clock().now());
        }
        // Writes reach the headstage at once, so the transmit side never holds anything.
        return FT_OK;
    });
}

}  // extern "C"
