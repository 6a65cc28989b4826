// SPDX-License-Identifier: MIT
// Several tunnel frames in one FT_Write, their replies read together in one FT_Read. The
// headstage runs the frames one after another exactly as if they had come one by one; what
// changes is that one reply of 510 bytes or more leaves the bridge at once, where each short
// reply would wait for the latency timer.
#ifndef HSFLASH_LINK_SPI_BATCH_H
#define HSFLASH_LINK_SPI_BATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

// What the bridge buffers towards the host: a batch's whole reply must fit, or the bytes past
// it would be lost while the host is not reading.
constexpr uint32_t kBatchReplyLimit = 4096;
// One USB packet's data: a reply at least this long is sent without waiting for the latency
// timer.
constexpr uint32_t kBatchPromptReply = 510;

// The USB request size (FT_SetUSBParameters' in-transfer size) that --fast sets, as
// FT_SetUSBParameters(handle, kFastUsbInTransferSize, 65536) once the link is open: one
// high-speed packet (510 data bytes after the chip's two status bytes). The host's read request
// ends when it is full, on a short packet or at the read time-out; with a request of one packet
// every full packet ends its request at once, so a reply of whole packets is in host memory as
// soon as it is sent, where a larger request would wait for the latency timer's short packet.
// A reply that ends in a partial packet still waits for the timer. The normal mode keeps the
// 64 KiB requests it has always asked for.
constexpr uint32_t kFastUsbInTransferSize = 512;

// Set by --fast for the whole run: erase, program and verify batch their transfers.
extern bool g_fastMode;

struct SpiBatch {
    struct Frame {
        size_t replyOffset;  // where its reply starts within `reply`
        uint32_t length;
        uint8_t* resp;  // may be null
    };
    std::vector<uint8_t> out;    // every frame, headers included
    std::vector<uint8_t> reply;  // every frame's reply, in order
    std::vector<Frame> frames;
};

void Batch_Clear(SpiBatch& batch);
// Appends one frame of `len` bytes (1..65535); its reply goes to `resp` when the batch is sent.
void Batch_Add(SpiBatch& batch, const uint8_t* cmd, uint8_t* resp, uint32_t len);
uint32_t Batch_ReplySize(const SpiBatch& batch);

// Sends the batch and reads its whole reply. Returns how many leading frames received their full
// reply (all of them on success); every `resp` is filled, with zeros where nothing arrived.
// `resendWhenSilent`: a batch that got no byte at all within the read time-out is sent again,
// as the tunnel does with a single frame; only for frames that may run twice without harm.
// Failures print the tunnel's own lines and count in LinkState::TransferFailures.
size_t Batch_Send(SpiBatch& batch, bool resendWhenSilent);

// Sends the batch once and reads its reply, outside the tunnel's attempt loop: nothing is printed,
// counted or sent again, for a question whose failure is an answer. nullptr when the whole reply
// arrived (every `resp` filled), else what went wrong, in words.
const char* Batch_SendQuiet(SpiBatch& batch);

#endif  // HSFLASH_LINK_SPI_BATCH_H
