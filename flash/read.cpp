// SPDX-License-Identifier: MIT
// Reading the flash into memory, page by page; nothing but Read commands (and, with --fast,
// status reads that fill a batch's reply up to whole packets) reaches the chip.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "flash/status_reads.h"
#include "link/diagnostics.h"
#include "link/progress.h"
#include "link/spi_batch.h"
#include "link/spi_command.h"
#include "link/stop_request.h"

namespace {

// --fast: pages per batch; their replies stay within what the bridge buffers.
constexpr uint32_t kPagesPerBatch = 15;

uint64_t kibOf(uint64_t bytes) {
    return (bytes + 1023) / 1024;
}

// Pages `first` .. `first` + `count` - 1 of the read into `data` (the read's own offsets);
// how many leading pages arrived whole.
uint32_t readPages(uint8_t* data, uint32_t size, uint32_t startPage, uint32_t first,
                   uint32_t count) {
    const uint32_t pageSize = g_flash.PageSize;
    std::vector<uint8_t> cmd(pageSize + kAddressedCommandSize, 0);
    std::vector<uint8_t> reply(size_t{count} * (pageSize + kAddressedCommandSize), 0);
    SpiBatch batch;
    std::vector<uint32_t> lengths(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = (first + i) * pageSize;
        lengths[i] = kAddressedCommandSize + std::min(pageSize, size - offset);
        if (!Spi_SetCommandRW(kRead, cmd.data(), (startPage + first + i) * pageSize))
            return 0;
        Batch_Add(batch, cmd.data(), reply.data() + size_t{i} * cmd.size(), lengths[i]);
    }
    // Status reads bring the reply to whole packets, so it does not wait for the latency timer.
    StatusReads pad;
    const uint32_t replySize = Batch_ReplySize(batch);
    const uint32_t padded = StatusReads_WholePackets(replySize);
    if (padded > replySize)
        StatusReads_Add(batch, pad, padded - replySize);
    // Reads may be repeated without harm.
    const uint32_t whole = static_cast<uint32_t>(std::min<size_t>(Batch_Send(batch, true), count));
    for (uint32_t i = 0; i < whole; ++i) {
        std::memcpy(data + size_t{first + i} * pageSize,
                    reply.data() + size_t{i} * cmd.size() + kAddressedCommandSize,
                    lengths[i] - kAddressedCommandSize);
    }
    return whole;
}

// One page, one transfer, with the call's two buffers of a page and its command; false when its
// reply did not arrive whole.
bool readPage(std::vector<uint8_t>& cmd, std::vector<uint8_t>& reply, uint8_t* data, uint32_t size,
              uint32_t startPage, uint32_t index) {
    const uint32_t pageSize = g_flash.PageSize;
    const uint32_t offset = index * pageSize;
    const uint32_t count = std::min(pageSize, size - offset);
    const int32_t length = static_cast<int32_t>(kAddressedCommandSize + count);
    if (!Spi_SetCommandRW(kRead, cmd.data(), (startPage + index) * pageSize) ||
        !Spi_CommandWhole(cmd.data(), reply.data(), length))
        return false;
    std::memcpy(data + offset, reply.data() + kAddressedCommandSize, count);
    return true;
}

}  // namespace

uint8_t Spi_Read(uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose) {
    const uint32_t pageSize = g_flash.PageSize;
    if (verbose) {
        puts("Reading    :");
        Progress_Begin(kibOf(size), "KiB");
    }
    const uint32_t pages = static_cast<uint32_t>((uint64_t{size} + pageSize - 1) / pageSize);
    bool failed = false;
    uint32_t failedPage = 0;
    // The one point where --fast chooses the batched reads.
    const bool batched = g_fastMode;
    // Behind its address the command stays zero; both serve every page of the call.
    std::vector<uint8_t> cmd(pageSize + kAddressedCommandSize, 0);
    std::vector<uint8_t> reply(pageSize + kAddressedCommandSize, 0);
    for (uint32_t index = 0; index < pages && !Stop_Requested();) {
        const uint32_t count =
            batched ? Spi_PagesInSegment(startPage + index, std::min(kPagesPerBatch, pages - index))
                    : 1;
        const uint32_t whole = batched
                                   ? readPages(data, size, startPage, index, count)
                                   : (readPage(cmd, reply, data, size, startPage, index) ? 1u : 0u);
        for (uint32_t i = 0; i < whole; ++i) {
            if (verbose) {
                Progress_Advance(kibOf(uint64_t{index + i + 1} * pageSize));
                if (Spi_DotPage(startPage + index + i))
                    Spi_ProgressDot();
            }
        }
        if (whole < count) {
            // A page that did not arrive whole is no copy of the flash.
            if (Stop_Requested())
                break;
            failed = true;
            failedPage = startPage + index + whole;
            break;
        }
        index += count;
    }

    if (Stop_Requested()) {
        if (verbose)
            Progress_Abort();
        return 0;
    }
    if (verbose) {
        if (failed) {
            Progress_End(Progress_TextColumns("Failed (@ Page: %d)", static_cast<int>(failedPage)));
            printf("Failed (@ Page: %d)\n", static_cast<int>(failedPage));
        } else {
            Progress_Advance(kibOf(size));
            Progress_End(Progress_TextColumns("Ok"));
            puts("Ok");
        }
    }
    if (failed) {
        Diag_Line("reading: the reply for the page at 0x%06x did not arrive whole",
                  failedPage * pageSize);
    }
    fflush(stdout);
    return failed ? 0 : 1;
}
