// SPDX-License-Identifier: MIT
// One SPI transfer through the headstage's microcontroller.
#include "link/spi_command.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "link/diagnostics.h"
#include "link/link_state.h"
#include "link/progress.h"
#include "link/seam_clock.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

namespace {

constexpr uint8_t kFrameStart0 = 0x59;
constexpr uint8_t kFrameStart1 = 0xA6;
constexpr int32_t kMaxTransfer = 65535;  // what the length field can carry
// Transfers up to this size (every one the program makes) use buffers on the stack, so a
// transfer allocates nothing; longer ones get them from the heap.
constexpr int32_t kStackTransfer = 1024;

// One transfer; true when the whole reply arrived. `resendWhenSilent`: a frame that got no
// reply within the read time-out is sent again, for as long as that lasts.
bool transfer(const uint8_t* cmd, uint8_t* resp, int32_t len, bool resendWhenSilent,
              bool despiteStop = false) {
    // Once a stop is asked for, no command reaches the flash; the caller sees zeros.
    if (Stop_Requested() && !despiteStop) {
        if (resp != nullptr && len > 0)
            memset(resp, 0, static_cast<size_t>(len));
        return false;
    }
    if (len < 1 || len > kMaxTransfer) {
        Progress_Break();
        printf("SPI transfer of %d bytes refused: the length must be 1 to 65535.\n",
               static_cast<int>(len));
        ++g_link.TransferFailures;
        if (resp != nullptr && len > 0)
            memset(resp, 0, static_cast<size_t>(len));
        return false;
    }

    uint8_t frameOnStack[kStackTransfer + kFrameHeaderSize];
    uint8_t replyOnStack[kStackTransfer];
    std::vector<uint8_t> frameOnHeap;
    std::vector<uint8_t> replyOnHeap;
    uint8_t* frame = frameOnStack;
    uint8_t* reply = replyOnStack;
    if (len > kStackTransfer) {
        frameOnHeap.resize(static_cast<size_t>(len) + kFrameHeaderSize);
        replyOnHeap.resize(static_cast<size_t>(len));
        frame = frameOnHeap.data();
        reply = replyOnHeap.data();
    }
    Spi_FrameHeader(frame, static_cast<uint32_t>(len));
    memcpy(frame + kFrameHeaderSize, cmd, static_cast<size_t>(len));
    memset(reply, 0, static_cast<size_t>(len));

    const DWORD replySize = static_cast<DWORD>(len);
    char silentLine[64] = "";
    if (!resendWhenSilent)
        snprintf(silentLine, sizeof silentLine, "a transfer of %d bytes", static_cast<int>(len));
    const bool whole =
        Spi_Exchange(frame, replySize + kFrameHeaderSize, reply, replySize,
                     resendWhenSilent ? nullptr : silentLine, "transfer") == replySize;

    if (resp != nullptr)
        memcpy(resp, reply, static_cast<size_t>(len));
    return whole;
}

}  // namespace

void Spi_FrameHeader(uint8_t* out, uint32_t len) {
    out[0] = kFrameStart0;
    out[1] = kFrameStart1;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
}

void Spi_Command(const uint8_t* cmd, uint8_t* resp, int32_t len) {
    transfer(cmd, resp, len, true);
}

uint8_t Spi_CommandWhole(const uint8_t* cmd, uint8_t* resp, int32_t len) {
    return transfer(cmd, resp, len, true) ? 1 : 0;
}

uint8_t Spi_CommandOnce(const uint8_t* cmd, uint8_t* resp, int32_t len) {
    return transfer(cmd, resp, len, false) ? 1 : 0;
}

uint8_t Spi_CommandDespiteStop(const uint8_t* cmd, uint8_t* resp, int32_t len) {
    return transfer(cmd, resp, len, false, true) ? 1 : 0;
}

uint32_t Spi_Exchange(const uint8_t* out, uint32_t outSize, uint8_t* reply, uint32_t replySize,
                      const char* sentOnce, const char* what) {
    LongWait silence = LongWait_Start();
    uint32_t retries = 0;
    for (;;) {
        g_link.ftStatus =
            FT_Write(g_link.ftHandle, const_cast<uint8_t*>(out), outSize, &g_link.BytesWritten);
        if (g_link.ftStatus != FT_OK) {
            Progress_Break();
            puts("FT_Write() did not succeed!");
            ++g_link.TransferFailures;
            return 0;
        }
        g_link.BytesReceived = 0;
        g_link.ftStatus = FT_Read(g_link.ftHandle, reply, replySize, &g_link.BytesReceived);
        if (g_link.ftStatus != FT_OK) {
            Progress_Break();
            puts("FT_Read() did not succeed!");
            ++g_link.TransferFailures;
            return 0;
        }
        if (g_link.BytesReceived == replySize)
            return replySize;
        if (g_link.BytesReceived != 0) {
            Progress_Break();
            puts("Not all bytes received!");
            ++g_link.TransferFailures;
            return g_link.BytesReceived;
        }
        if (sentOnce != nullptr) {
            // The headstage may have run the frames and lost only their reply.
            Progress_Break();
            Diag_Line("no reply to %s; not sent again", sentOnce);
            ++g_link.TransferFailures;
            return 0;
        }
        // Nothing within the read time-out: the headstage missed the frames; send them again.
        Progress_Break();
        puts("No bytes received, retrying...");
        // The frames in flight have had their answer (none); a stop sends no further ones.
        if (Stop_Requested())
            return 0;
        ++g_link.Resends;
        Spi_NoteSilence(&silence, ++retries, what);
    }
}

uint32_t Spi_Resends() {
    return g_link.Resends;
}

void Spi_DropStaleReply(uint32_t pauseMs) {
    Platform_Sleep(pauseMs);
    FT_Purge(g_link.ftHandle, FT_PURGE_RX);
}

void Spi_NoteSilence(LongWait* silence, uint32_t retries, const char* what) {
    if (!LongWait_Due(silence))
        return;
    Diag_Line(
        "the headstage has not answered for %llu s (%u retries of one %s); retrying until it "
        "does: check the USB cable and the headstage's power",
        static_cast<unsigned long long>(LongWait_Seconds(*silence)), retries, what);
}
