// SPDX-License-Identifier: MIT
#include "link/spi_batch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/diagnostics.h"
#include "link/link_state.h"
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
    const DWORD outSize = static_cast<DWORD>(batch.out.size());
    const DWORD replySize = static_cast<DWORD>(batch.reply.size());
    std::fill(batch.reply.begin(), batch.reply.end(), 0);
    DWORD received = 0;
    for (;;) {
        g_link.ftStatus =
            FT_Write(g_link.ftHandle, batch.out.data(), outSize, &g_link.BytesWritten);
        if (g_link.ftStatus != FT_OK) {
            puts("FT_Write() did not succeed!");
            ++g_link.TransferFailures;
            break;
        }
        g_link.BytesReceived = 0;
        g_link.ftStatus =
            FT_Read(g_link.ftHandle, batch.reply.data(), replySize, &g_link.BytesReceived);
        if (g_link.ftStatus != FT_OK) {
            puts("FT_Read() did not succeed!");
            ++g_link.TransferFailures;
            break;
        }
        received = g_link.BytesReceived;
        if (received == replySize)
            break;
        if (received != 0) {
            puts("Not all bytes received!");
            ++g_link.TransferFailures;
            break;
        }
        if (!resendWhenSilent) {
            // Sending these frames again could apply them twice.
            Diag_Line("no reply to a batch of %zu transfers; not sent again", batch.frames.size());
            ++g_link.TransferFailures;
            break;
        }
        puts("No bytes received, retrying...");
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
