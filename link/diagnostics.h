// SPDX-License-Identifier: MIT
// Lines the program adds to standard error, each naming the executable first, so that a reader
// of a mixed log knows who said it. The specified console lines do not go through here.
#ifndef HSFLASH_LINK_DIAGNOSTICS_H
#define HSFLASH_LINK_DIAGNOSTICS_H

// Takes the executable's name from argv[0] (its last path component); "hsflash" when empty.
void Diag_SetProgramName(const char* argv0);
const char* Diag_ProgramName();

// One line on standard error: "<name>: " then the formatted text and a line end.
void Diag_Line(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // HSFLASH_LINK_DIAGNOSTICS_H
