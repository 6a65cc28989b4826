// SPDX-License-Identifier: MIT
// The open FT2232H and the D2XX bookkeeping that the handshake and the tunnel share.
#ifndef HSFLASH_LINK_LINK_STATE_H
#define HSFLASH_LINK_LINK_STATE_H

#include <cstdint>

#include "platform/d2xx.h"

struct LinkState {
    FT_HANDLE ftHandle;
    FT_STATUS ftStatus;  // the latest stored library status
    DWORD BytesWritten;
    DWORD BytesReceived;
    DWORD RxBytes;
    uint8_t RxBuffer[256];
    uint8_t TxBuffer[256];
    // Transfers that ended without their full reply (write or read refused, short reply,
    // length refused). The callers go on as if each had taken place; a step that cannot check
    // the chip afterwards (the protection) compares this count instead.
    uint32_t TransferFailures;
    // Frames sent again after a read time-out brought no reply. A reply that follows one may
    // complete a frame the headstage got only part of, so a step that decides on a register
    // value compares this count.
    uint32_t Resends;
};

// The run's one link; every field zero at program start.
extern LinkState g_link;

enum class LinkOpenResult : uint8_t {
    NothingOpened,   // the caller must not call Link_Close
    OpenedNotReady,  // the caller must call Link_Close
    Ready,
};

LinkOpenResult Link_Open();
uint8_t Link_SendProgrammingCommand();
// Returns once the headstage has answered (1), or when a stop was asked for (0).
uint8_t Link_WaitForHeadstage();
// --fast given up within the run: the normal mode's read requests again, and whatever the bridge
// still holds from the batched frames dropped. 1 when both calls succeeded; a failure has printed
// its line.
uint8_t Link_LeaveFastMode();
void Link_Close();

#endif  // HSFLASH_LINK_LINK_STATE_H
