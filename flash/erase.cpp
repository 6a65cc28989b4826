// SPDX-License-Identifier: MIT
// Sector erase: the 64 KiB sectors whose first page lies under the image.
#include <cstdio>

#include "flash/flash_descriptor.h"
#include "flash/kept_sectors.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "flash/status_reads.h"
#include "link/diagnostics.h"
#include "link/seam_clock.h"
#include "link/spi_batch.h"
#include "link/spi_command.h"
#include "link/stop_request.h"
#include "platform/d2xx.h"

namespace {

constexpr uint32_t kReadyPollMs = 1000;
// --fast: a typical erase is done well within a second; the same total bound, finer polls.
constexpr uint32_t kFastReadyPollMs = 10;
constexpr int kWriteEnableChecks = 5;
// Ready polls that did not arrive, one after another, after which the erase is given up.
constexpr uint32_t kLostPollsInARow = 3;

// --fast: the ready poll as status reads that fill one USB packet, which leaves the bridge at
// once instead of after the latency timer; the last sample is the status that counts. One call's
// polls reuse the batch and its buffers.
struct FastErase {
    SpiBatch batch;
    StatusReads status;
};

// One ready poll: true when the chip reported ready; *arrived says whether the reply came back
// whole. `fast`, when not null, makes it the packet of status reads.
bool readyPoll(FastErase* fast, bool* arrived) {
    if (fast != nullptr) {
        Batch_Clear(fast->batch);
        StatusReads_Add(fast->batch, fast->status, kBatchPromptReply);
        const size_t whole = Batch_Send(fast->batch, true);
        *arrived = whole == fast->batch.frames.size();
        return StatusReads_ReadyAtEnd(fast->status, whole);
    }
    uint8_t status = 0;
    *arrived = Spi_ReadRegisterWhole(kReadStatus, 0x00, &status) != 0;
    return *arrived && (status & kStatusBusy) == 0;
}

// 1 when the chip reported ready within SectorErase + 1 polls.
uint8_t eraseSector(uint32_t address, uint8_t verbose, FastErase* fast) {
    if (Stop_Requested())
        return 0;
    // Built first: a segment switch of its own would clear the write enable that follows.
    uint8_t cmd[kAddressedCommandSize];
    if (!Spi_SetCommandRW(kSectorErase64K, cmd, address))
        return 0;
    // SST parts get a pause after Write Enable and after the erase command. An SST erase is done
    // in some 20 ms, so --fast skips both: the write-enable check polls at once, and so do the
    // ready polls.
    const bool sstPauses = Spi_Family().sstPreamble && fast == nullptr;
    Spi_SendOpcode(kWriteEnable);
    if (sstPauses)
        Platform_Sleep(kCommandPauseMs);

    // The erase goes out whatever this wait finds; only the ready wait decides.
    for (int check = 0; check < kWriteEnableChecks; ++check) {
        if (Spi_Write_Check(verbose))
            break;
        Platform_Sleep(kCommandPauseMs);
    }

    // Sent once, and nothing follows an erase without its whole reply: the headstage may hold
    // the first bytes of it, and the next frame's bytes would complete it with an address made
    // of the frame's header, an erase of some other sector.
    if (!Spi_CommandOnce(cmd, nullptr, kAddressedCommandSize))
        return 0;
    if (!Spi_Family().sstPreamble || sstPauses)
        Platform_Sleep(kCommandPauseMs);

    const uint32_t pollMs = fast != nullptr ? kFastReadyPollMs : kReadyPollMs;
    const uint64_t polls = (uint64_t{g_flash.SectorErase} + 1) * (kReadyPollMs / pollMs);
    LongWait busy = LongWait_Start();
    uint32_t lostInARow = 0;
    for (uint64_t poll = 0; poll < polls && !Stop_Requested(); ++poll) {
        // A poll that did not arrive whole counts as busy: the wait goes on within its bound.
        // Several in a row mean the bridge is gone, which no wait will mend.
        bool arrived = false;
        if (readyPoll(fast, &arrived))
            return 1;
        lostInARow = arrived ? 0 : lostInARow + 1;
        if (lostInARow == kLostPollsInARow || Stop_Requested())
            break;
        if (LongWait_Due(&busy)) {
            const uint64_t left = (polls - poll - 1) * pollMs / 1000;
            Diag_Line(
                "the sector erase at 0x%06x is still busy after %llu s; the program gives "
                "up in about %llu s more if the chip stays busy",
                address, static_cast<unsigned long long>(LongWait_Seconds(busy)),
                static_cast<unsigned long long>(left));
        }
        Platform_Sleep(pollMs);
    }
    return 0;
}

// Sectors whose first byte lies in [start, start + bytes): the ones the erase clears.
uint64_t sectorsUnder(uint64_t start, uint64_t bytes) {
    if (bytes == 0)
        return 0;
    const uint64_t first = (start + SectorSize - 1) / SectorSize;
    const uint64_t last = (start + bytes - 1) / SectorSize;
    return last >= first ? last - first + 1 : 0;
}

}  // namespace

uint8_t Spi_PartialErase(uint32_t size, uint32_t startPage, uint8_t verbose) {
    if (verbose) {
        puts("Erasing    :");
        fflush(stdout);
    }
    if (Spi_Family().sstPreamble)
        Spi_SstUnprotect();
    // The one point where --fast chooses the packet of status reads for the ready polls.
    FastErase batched;
    FastErase* const fast = g_fastMode ? &batched : nullptr;

    const uint32_t pageSize = g_flash.PageSize;
    const uint64_t pages = (uint64_t{size} + pageSize - 1) / pageSize;
    if (verbose)
        Progress_Begin(sectorsUnder(uint64_t{startPage} * pageSize, pages * pageSize), "sectors");
    bool failed = false;
    uint64_t erased = 0;
    // A sector the image starts inside is never erased; it may still be left unprogrammed.
    const uint64_t firstByte = uint64_t{startPage} * pageSize;
    if (pages > 0 && firstByte % SectorSize != 0)
        Spi_KeepIfUnchanged(firstByte / SectorSize);
    for (uint64_t i = 0; i < pages && !failed && !Stop_Requested(); ++i) {
        const uint32_t page = static_cast<uint32_t>(startPage + i);
        const uint64_t address = uint64_t{page} * pageSize;
        if (address % SectorSize == 0) {
            // A sector that already holds what the run leaves there is not erased (--fast).
            if (!Spi_KeepIfUnchanged(address / SectorSize))
                failed = !eraseSector(static_cast<uint32_t>(address), verbose, fast);
            // The bar counts the sectors erased, not the one that failed.
            if (verbose && !failed)
                Progress_Advance(++erased);
        }
        if (verbose && Spi_DotPage(page))
            Spi_ProgressDot();
    }

    // A stop leaves the result open: neither "Ok" nor a failure is known.
    if (Stop_Requested()) {
        if (verbose)
            Progress_Abort();
        return 0;
    }
    if (verbose) {
        const char* result = failed ? Spi_Family().eraseFailed : "Ok";
        Progress_End(Progress_TextColumns("%s", result));
        puts(result);
    }
    return failed ? 0 : 1;
}
