// SPDX-License-Identifier: MIT
#include "flash/status_reads.h"

#include <algorithm>

#include "flash/flash_descriptor.h"
#include "flash/spi_opcodes.h"

namespace {

bool continuousStatus() {
    return Spi_Family().continuousStatus;
}

// Where the samples of a frame of `length` bytes lie: from `first` to `end`.
void samplesOf(uint32_t length, uint32_t* first, uint32_t* end) {
    *first = 1;
    *end = length < 2 ? 1 : continuousStatus() ? length : 2;
}

}  // namespace

uint32_t StatusReads_WholePackets(uint32_t bytes) {
    constexpr uint32_t kMostPackets = kBatchReplyLimit / kBatchPromptReply;
    const uint32_t packets = (bytes + kBatchPromptReply - 1) / kBatchPromptReply;
    return std::min(std::max<uint32_t>(packets, 1), kMostPackets) * kBatchPromptReply;
}

void StatusReads_Add(SpiBatch& batch, StatusReads& reads, uint32_t replyBytes) {
    reads.lengths.clear();
    // Where only a read's first status byte counts, a closing two-byte read puts a sample at the
    // end, where the status that decides stands.
    const uint32_t closing = !continuousStatus() && replyBytes >= 4 ? 2 : 0;
    for (uint32_t left = replyBytes - closing; left > 0;) {
        uint32_t length = std::min(left, kLongestFrame);
        // No frame of one byte, which would hold no sample.
        if (left - length == 1)
            --length;
        reads.lengths.push_back(length);
        left -= length;
    }
    if (closing != 0)
        reads.lengths.push_back(closing);
    reads.cmd.assign(replyBytes, 0);
    reads.reply.assign(replyBytes, 0);
    reads.firstFrame = batch.frames.size();
    size_t offset = 0;
    for (const uint32_t length : reads.lengths) {
        reads.cmd[offset] = kReadStatus;
        Batch_Add(batch, reads.cmd.data() + offset, reads.reply.data() + offset, length);
        offset += length;
    }
}

int64_t StatusReads_FirstReady(const StatusReads& reads, size_t whole, int64_t* lastBusy) {
    *lastBusy = -1;
    size_t offset = 0;
    for (size_t i = 0; i < reads.lengths.size() && reads.firstFrame + i < whole; ++i) {
        uint32_t first;
        uint32_t end;
        samplesOf(reads.lengths[i], &first, &end);
        for (uint32_t at = first; at < end; ++at) {
            if ((reads.reply[offset + at] & kStatusBusy) == 0)
                return static_cast<int64_t>(offset + at);
            *lastBusy = static_cast<int64_t>(offset + at);
        }
        offset += reads.lengths[i];
    }
    return -1;
}

bool StatusReads_ReadyAtEnd(const StatusReads& reads, size_t whole) {
    if (reads.lengths.empty() || reads.firstFrame + reads.lengths.size() > whole)
        return false;
    const size_t offset = reads.reply.size() - reads.lengths.back();
    uint32_t first;
    uint32_t end;
    samplesOf(reads.lengths.back(), &first, &end);
    return end > first && (reads.reply[offset + end - 1] & kStatusBusy) == 0;
}
