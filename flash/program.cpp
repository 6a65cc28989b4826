// SPDX-License-Identifier: MIT
// Image programming: Page Program per page, or the SST word-program stream.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "flash/flash_descriptor.h"
#include "flash/kept_sectors.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "flash/status_reads.h"
#include "link/progress.h"
#include "link/spi_batch.h"
#include "link/spi_command.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

namespace {

// Ready polls after a page program; no pause between them.
constexpr int kFullPagePolls = 21;
constexpr int kClosingPagePolls = 26;

constexpr int kSstWaitPolls = 5;
// Image bytes per word-program transfer after the first, and the area that carries them.
constexpr uint32_t kSstRunBytes = 256;
constexpr uint32_t kSstAreaSize = kSstRunBytes + 1;
// The first command carries opcode, address and the image's first word; the transfers that
// follow start after it.
constexpr uint32_t kSstFirstWordBytes = 2;
constexpr uint32_t kSstFirstCommandSize = kAddressedCommandSize + kSstFirstWordBytes;
// Word programming writes 0xFF where it has no image byte: an erased byte stays as it is.
constexpr uint8_t kErased = 0xFF;
// A progress dot after each run that starts at a multiple of this image offset.
constexpr uint32_t kSstDotSpacing = 65536;

struct Outcome {
    bool ok;
    uint32_t page;  // the page the failure line names
};

bool pollReady(int polls, uint8_t verbose) {
    for (int poll = 0; poll < polls; ++poll) {
        if (Spi_Check(verbose))
            return true;
    }
    return false;
}

// Sleeps after every poll that fails, the last one included.
bool pollWithPause(uint8_t (*check)(uint8_t), uint8_t verbose) {
    for (int poll = 0; poll < kSstWaitPolls; ++poll) {
        if (check(verbose))
            return true;
        Platform_Sleep(kCommandPauseMs);
    }
    return false;
}

// --fast: what one programming call reuses for every batch, so a page costs no allocation.
struct FastProgram {
    SpiBatch batch;
    StatusReads status;
    // The status reads' length behind each page program; each call starts with the shortest.
    uint32_t tailLength = 0;
};

// --fast: Write Enable, the page program and status reads in one round trip. The status reads
// bring the reply to whole USB packets, so it leaves the bridge at once, and their last sample
// tells whether the page was done by then. Where the chip was first seen ready sizes the status
// reads of the next page, with a little room for a page that takes longer; after a page still
// busy at the end the next gets the longest, which shows where the chip gets ready.
bool programPageBatched(FastProgram& fast, const std::vector<uint8_t>& buffer, int polls) {
    const uint32_t programLength = static_cast<uint32_t>(buffer.size());
    const uint32_t lead = 1 + programLength;  // the Write Enable and the page program
    const uint32_t shortestTail = StatusReads_WholePackets(lead + 1) - lead;
    const uint32_t longestTail = StatusReads_WholePackets(kBatchReplyLimit) - lead;
    uint32_t& tailLength = fast.tailLength;
    if (tailLength < shortestTail || tailLength > longestTail)
        tailLength = shortestTail;
    const uint8_t enable = kWriteEnable;
    SpiBatch& batch = fast.batch;
    Batch_Clear(batch);
    Batch_Add(batch, &enable, nullptr, 1);
    Batch_Add(batch, buffer.data(), nullptr, programLength);
    StatusReads_Add(batch, fast.status, tailLength);
    // Never sent again, and nothing follows a batch without its whole reply: the headstage may
    // hold the first bytes of the page program, and the next frame's bytes would complete it
    // with an address made of the frame's header, a program of some other page.
    const size_t whole = Batch_Send(batch, false);
    if (whole != batch.frames.size())
        return false;
    int64_t busy = -1;
    const int64_t seen = StatusReads_FirstReady(fast.status, whole, &busy);
    if (seen < 0) {
        tailLength = longestTail;
    } else {
        // Up to the sample that saw it ready; where the samples lie close together, a sixteenth
        // more than the last busy one, for a page that takes a little longer.
        const uint32_t busyFor = static_cast<uint32_t>(busy + 1);
        const uint32_t needed =
            std::max(static_cast<uint32_t>(seen) + 1, busyFor + busyFor / 16 + 2);
        tailLength = StatusReads_WholePackets(lead + needed) - lead;
    }
    if (StatusReads_ReadyAtEnd(fast.status, whole))
        return true;
    return pollReady(polls, 0);
}

// Programs one page from `count` image bytes; `fast`, when not null, batches it.
bool programPage(FastProgram* fast, std::vector<uint8_t>& buffer, const uint8_t* bytes,
                 uint32_t count, uint32_t page, int polls) {
    if (!Spi_SetCommandRW(kPageProgram, buffer.data(), page * g_flash.PageSize))
        return false;
    uint8_t* content = buffer.data() + kAddressedCommandSize;
    std::memcpy(content, bytes, count);
    // Always the whole page: a closing partial page is padded with zeros.
    std::fill(content + count, buffer.data() + buffer.size(), 0);
    if (fast != nullptr)
        return programPageBatched(*fast, buffer, polls);
    Spi_SendOpcode(kWriteEnable);
    // Sent once, and no poll follows a page program without its whole reply: the headstage may
    // hold the first bytes of it, and the next frame's bytes would complete it with an address
    // made of the frame's header, a program of some other page.
    if (!Spi_CommandOnce(buffer.data(), nullptr, static_cast<int32_t>(buffer.size())))
        return false;
    return pollReady(polls, 0);
}

Outcome writePages(const uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose,
                   FastProgram* fast) {
    const uint32_t pageSize = g_flash.PageSize;
    const uint32_t fullPages = size / pageSize;
    const uint32_t rest = size % pageSize;
    std::vector<uint8_t> buffer(pageSize + kAddressedCommandSize);

    for (uint32_t i = 0; i < fullPages; ++i) {
        if (Stop_Requested())
            return {false, 0};
        const uint32_t page = startPage + i;
        // A page of a sector left as it was already holds its bytes (--fast).
        const bool ready =
            Keep_PageKept(page) || programPage(fast, buffer, data + uint64_t{i} * pageSize,
                                               pageSize, page, kFullPagePolls);
        if (verbose) {
            // The bar counts the pages written, not the one that failed.
            if (ready)
                Progress_Advance((uint64_t{i} + 1) * pageSize / 1024);
            if (Spi_DotPage(page))
                Spi_ProgressDot();
        }
        if (!ready)
            return {false, page};
    }
    if (rest != 0 && !Stop_Requested()) {
        const uint32_t page = startPage + fullPages;
        if (!Keep_PageKept(page) &&
            !programPage(fast, buffer, data + uint64_t{fullPages} * pageSize, rest, page,
                         kClosingPagePolls))
            return {false, page};
    }
    return {true, 0};
}

// Each word-program frame goes out once; false when it did not get its whole reply. After such a
// fault no frame of the stream may follow: the headstage may have missed this one and would take
// the next for a start frame with an address made of image bytes, or it may have run this one,
// and sending it again would apply it twice.
bool sendWords(uint8_t* area, const uint8_t* bytes, uint32_t count) {
    area[0] = kWordProgram;
    if (count != 0)
        std::memcpy(area + 1, bytes, count);
    return Spi_CommandOnce(area, nullptr, static_cast<int32_t>(count + 1)) != 0;
}

// --fast: word-program runs per batch; their replies stay within what the bridge buffers.
constexpr uint32_t kSstRunsPerBatch = kBatchReplyLimit / (kSstRunBytes + 1);

// --fast: `runs` runs of the stream in one batch, never sent again (the headstage applies each
// run it gets), with status reads behind them up to whole USB packets, so that the reply does not
// wait for the latency timer (a status read is one of the commands a chip in word-program mode
// takes). Returns how many runs got their whole reply; *whole says whether every frame did.
uint32_t sendRuns(FastProgram& fast, const uint8_t* bytes, uint32_t runs, bool* whole) {
    SpiBatch& batch = fast.batch;
    uint8_t area[kSstAreaSize];
    area[0] = kWordProgram;
    Batch_Clear(batch);
    for (uint32_t run = 0; run < runs; ++run) {
        std::memcpy(area + 1, bytes + uint64_t{run} * kSstRunBytes, kSstRunBytes);
        Batch_Add(batch, area, nullptr, kSstAreaSize);
    }
    const uint32_t replySize = Batch_ReplySize(batch);
    const uint32_t padded = StatusReads_WholePackets(replySize);
    if (padded > replySize)
        StatusReads_Add(batch, fast.status, padded - replySize);
    const size_t complete = Batch_Send(batch, false);
    *whole = complete == batch.frames.size();
    return static_cast<uint32_t>(std::min<size_t>(complete, runs));
}

Outcome writeSst(const uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose,
                 FastProgram* fast) {
    // Nothing to program: the chip is not touched at all.
    if (size == 0)
        return {true, 0};

    Spi_SstUnprotect();
    Spi_SendOpcode(kWriteEnable);
    Platform_Sleep(kCommandPauseMs);

    // Busy or not, the first word follows.
    pollWithPause(Spi_Check, 0);

    uint8_t area[kSstAreaSize] = {};
    Spi_SetCommandRW(kWordProgram, area, startPage * g_flash.PageSize);
    area[kAddressedCommandSize] = data[0];
    area[kAddressedCommandSize + 1] = size > 1 ? data[1] : kErased;
    // `closing` is the image offset of the transfer being sent; after a fault it names it.
    uint32_t closing = 0;
    bool intact = Spi_CommandOnce(area, nullptr, kSstFirstCommandSize) != 0;
    Spi_ProgressDot();
    // Nothing follows a start frame without its whole reply, not even the Write Disable: the
    // headstage may hold its first bytes, and the next frame's would complete it with an
    // address made of the frame's header, a word program somewhere else.
    if (!intact)
        return {false, startPage};

    const bool writeEnabled = intact && pollWithPause(Spi_Write_Check, verbose);

    if (intact) {
        closing = kSstFirstWordBytes;
        if (size >= kSstRunBytes) {
            intact = sendWords(area, data + closing, kSstRunBytes - closing);
            if (intact)
                closing = kSstRunBytes;
            // Without the write-enable latch the runs would be lost; the final wait still
            // decides. A stop sends no further frame: the transfer refuses it.
            while (intact && writeEnabled && closing + kSstRunBytes <= size) {
                // --fast: several runs in one batch; the dots follow for each run that landed.
                const uint32_t runs =
                    fast != nullptr ? std::min(kSstRunsPerBatch, (size - closing) / kSstRunBytes)
                                    : 1;
                bool whole = false;
                const uint32_t landed =
                    runs == 1 ? (sendWords(area, data + closing, kSstRunBytes) ? 1 : 0)
                              : sendRuns(*fast, data + closing, runs, &whole);
                intact = landed == runs && (runs == 1 || whole);
                for (uint32_t run = 0; run < landed; ++run) {
                    if (verbose) {
                        Progress_Advance((uint64_t{closing} + kSstRunBytes) / 1024);
                        if (closing % kSstDotSpacing == 0)
                            Spi_ProgressDot();
                    }
                    closing += kSstRunBytes;
                }
            }
        }
    }
    const uint32_t left = size > closing ? size - closing : 0;
    // A tail longer than one area is what only the skipped runs could carry; it is not sent.
    if (intact && left <= kSstRunBytes)
        intact = sendWords(area, data + std::min(closing, size), left);

    // Only Write Disable ends word-program mode. A chip still in it ignores every read, and
    // verification would compare the idle bus, all 0xFF, with the image: a Write Disable that
    // did not go through fails the step.
    const bool disabled = Spi_SendOpcode(kWriteDisable) != 0;
    const bool ready = pollWithPause(Spi_Check, verbose);
    if (intact && disabled && ready)
        return {true, 0};
    return {false, startPage + closing / g_flash.PageSize};
}

}  // namespace

uint8_t Spi_Write(const uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose) {
    if (verbose) {
        puts("Programming :");
        fflush(stdout);
        Progress_Begin((uint64_t{size} + 1023) / 1024, "KiB");
    }
    // The one point where --fast chooses the batched steps.
    FastProgram batched;
    FastProgram* const fast = g_fastMode ? &batched : nullptr;
    // The word-program stream is a sequence of its own, chosen here once.
    const Outcome outcome = Spi_Family().wordProgram
                                ? writeSst(data, size, startPage, verbose, fast)
                                : writePages(data, size, startPage, verbose, fast);
    // A stop leaves the result open: part of the image may be written.
    if (Stop_Requested()) {
        if (verbose)
            Progress_Abort();
        return 0;
    }
    if (verbose) {
        if (outcome.ok) {
            Progress_Advance((uint64_t{size} + 1023) / 1024);
            Progress_End(Progress_TextColumns("Ok"));
            puts("Ok");
        } else {
            Progress_End(
                Progress_TextColumns("Failed (@ Page: %d)", static_cast<int>(outcome.page)));
            printf("Failed (@ Page: %d)\n", static_cast<int>(outcome.page));
        }
    }
    return outcome.ok ? 1 : 0;
}
