// SPDX-License-Identifier: MIT
// The progress of one phase (erase, program, verify). When standard output is no terminal it
// is the row of dots, exactly as the operations print them. On a terminal the dots give way to
// one live line: a bar, done/total, percent, elapsed time and an estimate of the time left.
#ifndef HSFLASH_LINK_PROGRESS_H
#define HSFLASH_LINK_PROGRESS_H

#include <cstddef>
#include <cstdint>

#include "link/diagnostics.h"

// Chosen once per run, before anything is printed; off until then (and in tests that drive
// the operations directly). On a terminal the line fits its width, read now and again after
// the window changes size; off again, the resize handler is taken back.
void Progress_SetTerminal(bool terminal);
bool Progress_OnTerminal();

// A phase of `total` units named by `unit` ("sectors", "KiB") begins.
void Progress_Begin(uint64_t total, const char* unit);
// `done` of the phase's units are done; a terminal's line is redrawn when what it shows changes.
void Progress_Advance(uint64_t done);
// The progress dot: a "." and a flush, unless a terminal shows the live line instead.
void Progress_Dot();
// The phase ends: a terminal's line is drawn complete, leaving `resultColumns` for the
// result text that follows on it. The bar shows what was done, also when the phase failed.
void Progress_End(size_t resultColumns);
// The columns a result text takes, as printf would print it.
size_t Progress_TextColumns(const char* format, ...) HSFLASH_PRINTF_CHECK(1, 2);
// Something else is printed (a message, an interruption): a live line on the terminal is
// ended first, so the text starts on a line of its own. Nothing happens otherwise.
void Progress_Break();

// The phase was cut short by a stop: its row (dots or live line) is ended with a line end, and
// no result text follows.
void Progress_Abort();

#endif  // HSFLASH_LINK_PROGRESS_H
