// SPDX-License-Identifier: MIT
#include "flash/kept_sectors.h"

#include <algorithm>
#include <cstring>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "flash/status_reads.h"
#include "link/spi_batch.h"
#include "link/stop_request.h"

KeptSectors g_keptSectors;

namespace {

// Pages read per batch after the first; their replies stay within what the bridge buffers.
constexpr uint32_t kPagesPerBatch = 15;
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kPadding = 0x00;  // the closing page's tail, as the page program sends it

// What a run leaves at `address` within the compared range: the image, the zeros that pad its
// closing page, and erased bytes after that.
uint8_t expectedAt(uint64_t address) {
    const KeptSectors& k = g_keptSectors;
    const uint64_t start = uint64_t{k.startPage} * g_flash.PageSize;
    if (address < start + k.size)
        return k.data[address - start];
    const uint64_t padded =
        start + (uint64_t{k.size} + g_flash.PageSize - 1) / g_flash.PageSize * g_flash.PageSize;
    return address < padded ? kPadding : kErased;
}

// Reads [from, to) in page frames, `count` pages at most per batch starting at `from`; false at
// the first byte that differs or a reply that did not arrive whole. *next: where to go on.
bool batchMatches(uint64_t from, uint64_t to, uint32_t count, uint64_t* next) {
    const uint32_t pageSize = g_flash.PageSize;
    SpiBatch batch;
    std::vector<uint8_t> cmd(pageSize + kAddressedCommandSize, 0);
    std::vector<uint8_t> replies(size_t{count} * cmd.size(), 0);
    std::vector<uint64_t> starts;
    std::vector<uint32_t> lengths;
    for (uint64_t at = from; at < to && starts.size() < count;) {
        const uint64_t pageEnd = (at / pageSize + 1) * pageSize;
        const uint32_t length = static_cast<uint32_t>(std::min(pageEnd, to) - at);
        // A read that cannot be addressed (the upper segment's switch did not take) compares
        // nothing: the sector goes the normal way.
        if (Spi_SetCommandRW(kRead, cmd.data(), static_cast<uint32_t>(at)) == 0)
            return false;
        Batch_Add(batch, cmd.data(), replies.data() + starts.size() * cmd.size(),
                  kAddressedCommandSize + length);
        starts.push_back(at);
        lengths.push_back(length);
        at += length;
    }
    // Status reads bring the reply to whole packets, so it does not wait for the latency timer.
    StatusReads pad;
    const uint32_t replySize = Batch_ReplySize(batch);
    const uint32_t padded = StatusReads_WholePackets(replySize);
    if (padded > replySize)
        StatusReads_Add(batch, pad, padded - replySize);
    // Reads may be repeated without harm.
    const size_t arrived = Batch_Send(batch, true);
    for (size_t i = 0; i < starts.size(); ++i) {
        if (i >= arrived)
            return false;
        const uint8_t* content = replies.data() + i * cmd.size() + kAddressedCommandSize;
        for (uint32_t j = 0; j < lengths[i]; ++j) {
            if (content[j] != expectedAt(starts[i] + j))
                return false;
        }
    }
    *next = starts.back() + lengths.back();
    return true;
}

}  // namespace

void Keep_Begin(bool enabled, const uint8_t* data, uint32_t size, uint32_t startPage) {
    KeptSectors& k = g_keptSectors;
    k = {};
    k.enabled = enabled && size > 0;
    k.data = data;
    k.size = size;
    k.startPage = startPage;
    const uint64_t start = uint64_t{startPage} * g_flash.PageSize;
    k.firstSector = start / SectorSize;
    if (k.enabled)
        k.kept.assign((start + size - 1) / SectorSize - k.firstSector + 1, 0);
}

bool Keep_PageKept(uint32_t page) {
    const KeptSectors& k = g_keptSectors;
    if (!k.enabled)
        return false;
    const uint64_t sector = uint64_t{page} * g_flash.PageSize / SectorSize;
    return sector >= k.firstSector && sector - k.firstSector < k.kept.size() &&
           k.kept[sector - k.firstSector] != 0;
}

uint8_t Spi_KeepIfUnchanged(uint64_t sector) {
    KeptSectors& k = g_keptSectors;
    if (!k.enabled || sector < k.firstSector || sector - k.firstSector >= k.kept.size())
        return 0;
    const uint64_t start = uint64_t{k.startPage} * g_flash.PageSize;
    const uint64_t padded =
        start + (uint64_t{k.size} + g_flash.PageSize - 1) / g_flash.PageSize * g_flash.PageSize;
    const uint64_t sectorStart = sector * SectorSize;
    const uint64_t sectorEnd = sectorStart + SectorSize;
    // A sector the image starts inside is not erased by a run: only what the image puts there
    // is compared, the old bytes around it stay as they are either way.
    const uint64_t from = std::max(sectorStart, start);
    const uint64_t to = sectorStart < start ? std::min(sectorEnd, padded) : sectorEnd;
    // One page first, so a sector that differs from its start (a first flash) costs one short
    // read; the rest in full batches.
    uint32_t count = 1;
    for (uint64_t at = from; at < to; count = kPagesPerBatch) {
        if (Stop_Requested() || !batchMatches(at, to, count, &at))
            return 0;
    }
    k.kept[sector - k.firstSector] = 1;
    ++k.count;
    return 1;
}
