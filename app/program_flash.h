// SPDX-License-Identifier: MIT
// The programming sequence: identify, place, fit, erase, program, verify, protect.
#ifndef HSFLASH_APP_PROGRAM_FLASH_H
#define HSFLASH_APP_PROGRAM_FLASH_H

#include <cstdint>

// How far the sequence got, for the line after an interruption: the step under way, or the
// last one that changed the flash.
enum class FlashPhase : uint8_t {
    Untouched,  // nothing written yet (identification, fit check)
    Unprotecting,
    Erasing,
    Programming,
    Verifying,
    Protecting,
    Done,
    Reading,        // --read: nothing is written to the chip
    VerifyingOnly,  // --verify-only: nothing is written to the chip
};
extern FlashPhase g_flashPhase;

// Runs the sequence for g_bitImage on the ready headstage. `offsetText` is the page offset as
// typed, or nullptr. 1 when the image was written and verified (and protected where the family
// is protected), 0 at the first failure; every reason has been printed.
// A stop request ends it early with 0, before its next flash command.
uint8_t ProgramFlash(const char* offsetText);

// --verify-only: the checks of a run up to the erase (identification, ready, start page, fit),
// then the verification alone; no command that can change the chip. 1 when the flash holds
// the image.
uint8_t VerifyFlash(const char* offsetText);

// --fast leans on the headstage running several frames that come in one write. Before the
// first batch of a run (the erase's polls, the reads of --read and --verify-only) a batch of
// reads asks; a headstage that does not run it right gets the rest of the run in the normal
// mode, with one line on standard error. 0 only when the bridge could not be set back for that.
uint8_t ConfirmFastBatches();

// The placement rules of the sequence, for the identified chip: the page a run without a page
// offset starts at, how many image bytes fit from page `startPage` on (0 when none), and how
// much of the chip the 24-bit commands reach.
uint32_t DefaultStartPage();
uint64_t RoomAtPage(uint32_t startPage);
uint64_t ReachableBytes();

#endif  // HSFLASH_APP_PROGRAM_FLASH_H
