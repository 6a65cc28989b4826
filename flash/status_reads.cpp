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
    reads.offsets.clear();
    size_t offset = 0;
    for (const uint32_t length : reads.lengths) {
        reads.offsets.push_back(offset);
        reads.cmd[offset] = kReadStatus;
        Batch_Add(batch, reads.cmd.data() + offset, reads.reply.data() + offset, length);
        offset += length;
    }
}

int64_t StatusReads_FirstReady(const StatusReads& reads, size_t whole, int64_t* lastBusy) {
    *lastBusy = -1;
    const size_t frames =
        whole > reads.firstFrame ? std::min(reads.lengths.size(), whole - reads.firstFrame) : 0;
    const auto ready = [&reads](size_t at) { return (reads.reply[at] & kStatusBusy) == 0; };
    // A chip once ready stays so while only status is read: the samples are busy up to a point
    // and ready after it, so halving finds it. A sample that breaks the rule can only make the
    // next page's reads longer or shorter; whether this page is done is the last sample's say.
    size_t low = 0;  // the first frame whose last sample may show ready
    size_t high = frames;
    while (low < high) {
        const size_t mid = (low + high) / 2;
        uint32_t first;
        uint32_t end;
        samplesOf(reads.lengths[mid], &first, &end);
        if (end > first && ready(reads.offsets[mid] + end - 1)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    if (low > 0) {
        uint32_t first;
        uint32_t end;
        samplesOf(reads.lengths[low - 1], &first, &end);
        if (end > first)
            *lastBusy = static_cast<int64_t>(reads.offsets[low - 1] + end - 1);
    }
    if (low == frames)
        return -1;
    uint32_t first;
    uint32_t end;
    samplesOf(reads.lengths[low], &first, &end);
    size_t lo = reads.offsets[low] + first;
    size_t hi = reads.offsets[low] + end - 1;  // known ready
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (ready(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo > reads.offsets[low] + first)
        *lastBusy = static_cast<int64_t>(lo - 1);
    return static_cast<int64_t>(lo);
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
