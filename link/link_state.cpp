// SPDX-License-Identifier: MIT
// Opening and configuring the FT2232H, the headstage handshake, and closing the bridge.
#include "link/link_state.h"

#include <cstdint>
#include <cstdio>

#include "link/bridge_list.h"
#include "link/diagnostics.h"
#include "link/seam_clock.h"
#include "link/spi_batch.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

LinkState g_link{};

namespace {

constexpr UCHAR kAllPins = 0xFF;
constexpr ULONG kUsbTransferSize = 65536;
constexpr ULONG kReadTimeoutMs = 100;  // lets the tunnel see a reply that never comes
constexpr ULONG kWriteTimeoutMs = 0;
constexpr UCHAR kLatencyMs = 2;

// Headstage handshake: the programming command, and the byte that says it has entered
// programming mode.
constexpr uint8_t kProgrammingCommand[] = {0x55, 0xAA, 0xC3};
constexpr uint8_t kHeadstageReady = 0x25;
constexpr DWORD kHandshakeReadSize = 255;

// Folds one configuration call's status into ftStatus; a failing call is named on its own line,
// since the folded status cannot tell which one it was.
void configure(const char* call, FT_STATUS status) {
    if (status != FT_OK)
        Diag_Line("configuration call %s failed with status %u", call, status);
    g_link.ftStatus |= status;
}

}  // namespace

LinkOpenResult Link_Open() {
    // The bridge is found by the description programmed into its EEPROM, or, when one was
    // chosen, by its serial number.
    const bool bySerial = !Link_SelectedSerial().empty();
    g_link.ftStatus = bySerial ? Link_OpenSelected(&g_link.ftHandle)
                               : FT_OpenEx(const_cast<char*>(kBridgeDescription),
                                           FT_OPEN_BY_DESCRIPTION, &g_link.ftHandle);
    if (g_link.ftStatus != FT_OK) {
        puts("Can't open FT2232H device! ");
        if (bySerial) {
            Link_ExplainSelectedOpenFailure();
        } else if (g_link.ftStatus == FT_DEVICE_NOT_FOUND) {
            // A bridge whose EEPROM was never set up answers to FTDI's description, not ours.
            Link_ExplainNoBridgeFound();
        }
        return LinkOpenResult::NothingOpened;
    }

    g_link.ftStatus = FT_SetBitMode(g_link.ftHandle, kAllPins, FT_BITMODE_SYNC_FIFO);
    if (g_link.ftStatus != FT_OK) {
        puts("Can't set sync mode! ");
        return LinkOpenResult::OpenedNotReady;
    }

    // All six are made whatever the earlier ones returned; one failure is as bad as another.
    // --fast asks for read requests of one packet, so that a reply of whole packets ends its
    // read at once; the normal mode keeps its 64 KiB requests.
    const ULONG inTransferSize = g_fastMode ? kFastUsbInTransferSize : kUsbTransferSize;
    configure("FT_SetUSBParameters",
              FT_SetUSBParameters(g_link.ftHandle, inTransferSize, kUsbTransferSize));
    configure("FT_SetFlowControl", FT_SetFlowControl(g_link.ftHandle, FT_FLOW_RTS_CTS, 0, 0));
    configure("FT_SetChars", FT_SetChars(g_link.ftHandle, 0, 0, 0, 0));
    configure("FT_SetTimeouts", FT_SetTimeouts(g_link.ftHandle, kReadTimeoutMs, kWriteTimeoutMs));
    configure("FT_SetLatencyTimer", FT_SetLatencyTimer(g_link.ftHandle, kLatencyMs));
    configure("FT_Purge", FT_Purge(g_link.ftHandle, FT_PURGE_RX | FT_PURGE_TX));
    if (g_link.ftStatus != FT_OK)
        return LinkOpenResult::OpenedNotReady;
    return LinkOpenResult::Ready;
}

uint8_t Link_SendProgrammingCommand() {
    puts("Sending headstage programming command... ");
    for (size_t i = 0; i < sizeof kProgrammingCommand; ++i)
        g_link.TxBuffer[i] = kProgrammingCommand[i];
    g_link.ftStatus = FT_Write(g_link.ftHandle, g_link.TxBuffer, sizeof kProgrammingCommand,
                               &g_link.BytesWritten);
    if (g_link.ftStatus != FT_OK) {
        Diag_Line("FT_Write of the headstage programming command failed with status %u",
                  g_link.ftStatus);
        return 0;
    }
    return 1;
}

uint8_t Link_WaitForHeadstage() {
    puts("\nWaiting for headstage...");
    LongWait wait = LongWait_Start();
    // The status of the latest poll that failed, FT_OK once one works again: after an unplug
    // every poll fails, and the long-wait line then says so instead of asking about power.
    FT_STATUS failing = FT_OK;
    for (;;) {
        if (Stop_Requested())
            return 0;
        if (LongWait_Due(&wait)) {
            if (failing != FT_OK) {
                Diag_Line(
                    "no answer from the headstage for %llu s, and the bridge reports I/O "
                    "errors (status %u): was it unplugged? Still waiting",
                    static_cast<unsigned long long>(LongWait_Seconds(wait)), failing);
            } else {
                Diag_Line(
                    "no answer from the headstage for %llu s: is it powered, and is the "
                    "bridge's EEPROM set to 245 FIFO mode (README, Real hardware)? Still "
                    "waiting",
                    static_cast<unsigned long long>(LongWait_Seconds(wait)));
            }
        }
        // Its status is only for that line; the wait goes on whatever it is.
        failing = FT_GetQueueStatus(g_link.ftHandle, &g_link.RxBytes);
        if (g_link.RxBytes == 0)
            continue;
        // Drop what the previous read left, so a read that delivers nothing cannot be taken
        // for one that began with the ready byte.
        g_link.RxBuffer[0] = 0;
        g_link.ftStatus =
            FT_Read(g_link.ftHandle, g_link.RxBuffer, kHandshakeReadSize, &g_link.BytesReceived);
        failing = g_link.ftStatus;
        if (g_link.ftStatus == FT_OK && g_link.RxBuffer[0] == kHeadstageReady)
            break;
    }
    puts("Headstage detected");
    return 1;
}

uint8_t Link_LeaveFastMode() {
    g_fastMode = false;
    FT_STATUS status = FT_SetUSBParameters(g_link.ftHandle, kUsbTransferSize, kUsbTransferSize);
    if (status != FT_OK)
        Diag_Line("configuration call %s failed with status %u", "FT_SetUSBParameters", status);
    const FT_STATUS purged = FT_Purge(g_link.ftHandle, FT_PURGE_RX | FT_PURGE_TX);
    if (purged != FT_OK)
        Diag_Line("configuration call %s failed with status %u", "FT_Purge", purged);
    status |= purged;
    g_link.ftStatus = status;
    return status == FT_OK ? 1 : 0;
}

void Link_Close() {
    g_link.ftStatus = FT_SetBitMode(g_link.ftHandle, kAllPins, FT_BITMODE_RESET);
    g_link.ftStatus = FT_Close(g_link.ftHandle);
    g_link.ftHandle = nullptr;
}
