// SPDX-License-Identifier: MIT
#include "link/spi_batch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/link_state.h"
#include "link/spi_command.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

bool g_fastMode = false;

void Batch_Clear(SpiBatch& batch) {
    batch.out.clear();
    batch.reply.clear();
    batch.frames.clear();
}

void Batch_Add(SpiBatch& batch, const uint8_t* cmd, uint8_t* resp, uint32_t len) {
    uint8_t header[kFrameHeaderSize];
    Spi_FrameHeader(header, len);
    batch.out.insert(batch.out.end(), header, header + kFrameHeaderSize);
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
    char sentOnce[64] = "";
    if (!resendWhenSilent)
        snprintf(sentOnce, sizeof sentOnce, "a batch of %zu transfers", batch.frames.size());
    DWORD received = Spi_Exchange(batch.out.data(), static_cast<uint32_t>(batch.out.size()),
                                  batch.reply.data(), static_cast<uint32_t>(batch.reply.size()),
                                  resendWhenSilent ? nullptr : sentOnce, "batch");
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

const char* Batch_SendQuiet(SpiBatch& batch) {
    g_link.ftStatus = FT_Write(g_link.ftHandle, batch.out.data(),
                               static_cast<DWORD>(batch.out.size()), &g_link.BytesWritten);
    if (g_link.ftStatus != FT_OK)
        return "the write was refused";
    const DWORD size = Batch_ReplySize(batch);
    g_link.BytesReceived = 0;
    g_link.ftStatus = FT_Read(g_link.ftHandle, batch.reply.data(), size, &g_link.BytesReceived);
    if (g_link.ftStatus != FT_OK)
        return "the read failed";
    if (g_link.BytesReceived != size)
        return g_link.BytesReceived == 0 ? "no reply came back" : "the reply came back short";
    for (const SpiBatch::Frame& frame : batch.frames) {
        if (frame.resp != nullptr)
            std::memcpy(frame.resp, batch.reply.data() + frame.replyOffset, frame.length);
    }
    return nullptr;
}
