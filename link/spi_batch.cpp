// SPDX-License-Identifier: MIT
#include "link/spi_batch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/diagnostics.h"
#include "link/link_state.h"
#include "link/progress.h"
#include "link/seam_clock.h"
#include "link/spi_command.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

namespace {

constexpr uint8_t kFrameStart0 = 0x59;
constexpr uint8_t kFrameStart1 = 0xA6;

}  // namespace

bool g_fastMode = false;

void Batch_Clear(SpiBatch& batch) {
    batch.out.clear();
    batch.reply.clear();
    batch.frames.clear();
}

void Batch_Add(SpiBatch& batch, const uint8_t* cmd, uint8_t* resp, uint32_t len) {
    batch.out.push_back(kFrameStart0);
    batch.out.push_back(kFrameStart1);
    batch.out.push_back(static_cast<uint8_t>(len >> 8));
    batch.out.push_back(static_cast<uint8_t>(len));
    batch.out.insert(batch.out.end(), cmd, cmd + len);
    batch.frames.push_back({Batch_ReplySize(batch), len, resp});
    batch.reply.resize(batch.reply.size() + len);
}

uint32_t Batch_ReplySize(const SpiBatch& batch) {
    return static_cast<uint32_t>(batch.reply.size());
}

size_t Batch_Send(SpiBatch& batch, bool resendWhenSilent) {
    std::fill(batch.reply.begin(), batch.reply.end(), 0);
    // Once a stop is asked for, no command reaches the flash; the callers see zeros.
    if (Stop_Requested()) {
        for (const SpiBatch::Frame& frame : batch.frames) {
            if (frame.resp != nullptr)
                std::memset(frame.resp, 0, frame.length);
        }
        return 0;
    }
    const DWORD outSize = static_cast<DWORD>(batch.out.size());
    const DWORD replySize = static_cast<DWORD>(batch.reply.size());
    DWORD received = 0;
    LongWait silence = LongWait_Start();
    uint32_t retries = 0;
    for (;;) {
        g_link.ftStatus =
            FT_Write(g_link.ftHandle, batch.out.data(), outSize, &g_link.BytesWritten);
        if (g_link.ftStatus != FT_OK) {
            Progress_Break();
            puts("FT_Write() did not succeed!");
            ++g_link.TransferFailures;
            break;
        }
        g_link.BytesReceived = 0;
        g_link.ftStatus =
            FT_Read(g_link.ftHandle, batch.reply.data(), replySize, &g_link.BytesReceived);
        if (g_link.ftStatus != FT_OK) {
            Progress_Break();
            puts("FT_Read() did not succeed!");
            ++g_link.TransferFailures;
            break;
        }
        received = g_link.BytesReceived;
        if (received == replySize)
            break;
        if (received != 0) {
            Progress_Break();
            puts("Not all bytes received!");
            ++g_link.TransferFailures;
            break;
        }
        if (!resendWhenSilent) {
            // The headstage may have run the frames and lost only their reply.
            Progress_Break();
            Diag_Line("no reply to a batch of %zu transfers; not sent again", batch.frames.size());
            ++g_link.TransferFailures;
            break;
        }
        Progress_Break();
        puts("No bytes received, retrying...");
        if (Stop_Requested())
            break;
        Spi_NoteSilence(&silence, ++retries, "batch");
    }
    // Only bytes that arrived count; a failed read's partial bytes are not trusted.
    if (g_link.ftStatus != FT_OK) {
        received = 0;
        std::fill(batch.reply.begin(), batch.reply.end(), 0);
    }

    size_t complete = 0;
    for (const SpiBatch::Frame& frame : batch.frames) {
        if (frame.replyOffset + frame.length <= received)
            ++complete;
        if (frame.resp != nullptr)
            std::memcpy(frame.resp, batch.reply.data() + frame.replyOffset, frame.length);
    }
    return complete;
}
