// SPDX-License-Identifier: MIT
// --fast: status reads that go out in a batch behind other frames, or alone, to bring the
// batch's reply to whole USB packets. No frame is longer than the longest a normal run sends.
// Where the datasheet says that a status read shifts out the current status on every byte for
// as long as it is clocked (Micron, Winbond), every byte of a frame after the opcode's is a
// sample; on the other parts only the first, so the bytes after it are filler.
#ifndef HSFLASH_FLASH_STATUS_READS_H
#define HSFLASH_FLASH_STATUS_READS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/spi_batch.h"

// The longest frame of a normal run: a page program or a page read with its command bytes.
constexpr uint32_t kLongestFrame = 260;

struct StatusReads {
    std::vector<uint8_t> cmd;    // the frames' bytes, one after another
    std::vector<uint8_t> reply;  // their replies, in the same places
    std::vector<uint32_t> lengths;
    std::vector<size_t> offsets;  // where each frame's reply starts
    size_t firstFrame = 0;        // the index of the first of them within the batch
};

// The reply length of whole USB packets that holds `bytes` (at least one packet), and no more
// than the bridge buffers: a reply of that length leaves the bridge without waiting for the
// latency timer.
uint32_t StatusReads_WholePackets(uint32_t bytes);

// Appends status reads of `replyBytes` bytes in all (at least 1) to `batch`.
void StatusReads_Add(SpiBatch& batch, StatusReads& reads, uint32_t replyBytes);

// After the batch was sent, `whole` being how many of its leading frames got their full reply:
// the place (a byte count from the start of the status reads) of the first sample that shows
// the chip ready, or -1 when none did; *lastBusy gets the place of the sample before it (-1:
// none), so the chip got ready in between. Frames whose reply did not arrive whole have no
// samples.
int64_t StatusReads_FirstReady(const StatusReads& reads, size_t whole, int64_t* lastBusy);
// True when the last sample of the status reads arrived and shows the chip ready.
bool StatusReads_ReadyAtEnd(const StatusReads& reads, size_t whole);

#endif  // HSFLASH_FLASH_STATUS_READS_H
