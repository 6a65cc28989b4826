// SPDX-License-Identifier: MIT
// Read-back verification, page by page.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "flash/flash_descriptor.h"
#include "flash/kept_sectors.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "flash/status_reads.h"
#include "link/diagnostics.h"
#include "link/progress.h"
#include "link/spi_batch.h"
#include "link/spi_command.h"
#include "link/stop_request.h"

namespace {

// --fast: pages read per batch; their replies stay within what the bridge buffers.
constexpr uint32_t kReadAheadPages = 15;

// --fast: the pages read ahead, one Read frame each, in one batch; one verification call's
// batches reuse it.
struct ReadAhead {
    uint32_t first = 0;
    uint32_t count = 0;
    size_t complete = 0;  // leading pages whose whole reply arrived
    SpiBatch batch;
    std::vector<uint8_t> replies;
    StatusReads pad;
};

// The reply for `page` (its four command bytes first) from a batch that starts at `page` when
// the page is not held yet; false when its reply did not arrive whole.
bool readAhead(ReadAhead& ahead, uint32_t page, uint32_t lastPage, uint8_t* reply,
               uint32_t replyLength) {
    if (page < ahead.first || page >= ahead.first + ahead.count) {
        const uint32_t count =
            Spi_PagesInSegment(page, std::min(kReadAheadPages, lastPage - page + 1));
        ahead.first = page;
        ahead.count = count;
        ahead.replies.assign(size_t{count} * replyLength, 0);
        Batch_Clear(ahead.batch);
        std::vector<uint8_t> cmd(replyLength, 0);
        for (uint32_t i = 0; i < count; ++i) {
            if (!Spi_SetCommandRW(kRead, cmd.data(), (page + i) * g_flash.PageSize)) {
                ahead.complete = 0;
                return false;
            }
            Batch_Add(ahead.batch, cmd.data(), ahead.replies.data() + size_t{i} * replyLength,
                      replyLength);
        }
        // Status reads bring the reply to whole packets, so it does not wait for the latency
        // timer.
        const uint32_t replySize = Batch_ReplySize(ahead.batch);
        const uint32_t padded = StatusReads_WholePackets(replySize);
        if (padded > replySize)
            StatusReads_Add(ahead.batch, ahead.pad, padded - replySize);
        // Reads may be repeated without harm.
        ahead.complete = Batch_Send(ahead.batch, true);
    }
    const uint32_t index = page - ahead.first;
    std::memcpy(reply, ahead.replies.data() + size_t{index} * replyLength, replyLength);
    return index < ahead.complete;
}

// Why a page failed, for the operator: the page number alone does not say which byte, and the
// page's first byte may well be right.
struct Difference {
    bool incomplete;  // the read-back did not arrive whole
    uint32_t address;
    uint8_t expected;
    uint8_t read;
};

// Reads `page` whole into `reply` (content from byte 4 on); 1 when its first `count` bytes
// equal `expected`, else the reason goes into *difference. Neither buffer needs clearing:
// behind its address `cmd` stays zero, and the transfer writes every byte of `reply`. A read
// whose reply did not arrive whole fails like a difference: the zeros standing in for the
// missing bytes are no read-back. `ahead`, when not null, reads the page from its batch.
bool pageMatches(ReadAhead* ahead, std::vector<uint8_t>& cmd, std::vector<uint8_t>& reply,
                 uint32_t page, uint32_t lastPage, const uint8_t* expected, uint32_t count,
                 Difference* difference) {
    const uint32_t address = page * g_flash.PageSize;
    bool whole = true;
    if (ahead != nullptr) {
        whole =
            readAhead(*ahead, page, lastPage, reply.data(), static_cast<uint32_t>(reply.size()));
    } else {
        whole = Spi_SetCommandRW(kRead, cmd.data(), address) &&
                Spi_CommandWhole(cmd.data(), reply.data(), static_cast<int32_t>(cmd.size())) != 0;
    }
    const uint8_t* content = reply.data() + kAddressedCommandSize;
    if (whole && std::memcmp(content, expected, count) == 0)
        return true;
    *difference = {!whole, address, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
        if (content[i] != expected[i]) {
            *difference = {!whole, address + i, expected[i], content[i]};
            break;
        }
    }
    return false;
}

void reportDifference(const Difference& difference, uint32_t startAddress) {
    if (difference.incomplete) {
        Diag_Line("verification: the read-back of the page at 0x%06x did not arrive whole",
                  difference.address & ~(g_flash.PageSize - 1));
        return;
    }
    Diag_Line(
        "verification: the first byte that differs is at address 0x%06x (byte %u of the "
        "image): expected 0x%02X, read 0x%02X",
        difference.address, difference.address - startAddress, difference.expected,
        difference.read);
}

}  // namespace

uint8_t Spi_Verify(const uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose) {
    const uint32_t pageSize = g_flash.PageSize;
    std::vector<uint8_t> cmd(pageSize + kAddressedCommandSize);
    std::vector<uint8_t> reply(pageSize + kAddressedCommandSize);
    if (verbose) {
        puts("Verifying  :");
        Progress_Begin((uint64_t{size} + 1023) / 1024, "KiB");
    }

    const uint32_t fullPages = size / pageSize;
    const uint32_t rest = size % pageSize;
    const uint32_t lastPage = startPage + fullPages - (rest == 0 ? 1 : 0);
    // The one point where --fast chooses the batched reads.
    ReadAhead batched;
    ReadAhead* const ahead = g_fastMode ? &batched : nullptr;
    bool failed = false;
    uint32_t failedPage = 0;
    Difference difference{};
    for (uint32_t i = 0; i < fullPages && !failed && !Stop_Requested(); ++i) {
        const uint32_t page = startPage + i;
        // A sector left as it was was read and compared before the erase (--fast).
        if (!Keep_PageKept(page) &&
            !pageMatches(ahead, cmd, reply, page, lastPage, data + uint64_t{i} * pageSize, pageSize,
                         &difference)) {
            // A read cut short by a stop compares nothing.
            if (Stop_Requested())
                break;
            Progress_Break();
            printf("Error in Verify: first byte of data [0x%02X] ..\n",
                   reply[kAddressedCommandSize]);
            failed = true;
            failedPage = page;
        }
        if (verbose) {
            // The bar counts the pages that matched, not the one that differs.
            if (!failed)
                Progress_Advance((uint64_t{i} + 1) * pageSize / 1024);
            if (Spi_DotPage(page))
                Spi_ProgressDot();
        }
    }
    if (!failed && rest != 0 && !Stop_Requested()) {
        const uint32_t page = startPage + fullPages;
        if (!Keep_PageKept(page) &&
            !pageMatches(ahead, cmd, reply, page, lastPage, data + uint64_t{fullPages} * pageSize,
                         rest, &difference)) {
            failed = true;
            failedPage = page;
        }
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
            Progress_Advance((uint64_t{size} + 1023) / 1024);
            Progress_End(Progress_TextColumns("Pass"));
            puts("Pass");
        }
    }
    if (failed)
        reportDifference(difference, startPage * pageSize);
    fflush(stdout);
    return failed ? 0 : 1;
}
