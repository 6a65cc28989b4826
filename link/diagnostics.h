// SPDX-License-Identifier: MIT
// Lines the program adds to standard error, each naming the executable first, so that a reader
// of a mixed log knows who said it. The specified console lines do not go through here.
#ifndef HSFLASH_LINK_DIAGNOSTICS_H
#define HSFLASH_LINK_DIAGNOSTICS_H

// Takes the executable's name from argv[0] (its last path component, on Windows without the
// ".exe", so that a line reads the same on both systems); "hsflash" when empty.
void Diag_SetProgramName(const char* argv0);
const char* Diag_ProgramName();

// On mingw the C99 printf is the one built (as %zu needs), and GCC checks formats against it.
#ifdef __MINGW32__
#define HSFLASH_PRINTF_CHECK(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define HSFLASH_PRINTF_CHECK(f, a) __attribute__((format(printf, f, a)))
#endif

// One line on standard error: "<name>: " then the formatted text and a line end.
void Diag_Line(const char* format, ...) HSFLASH_PRINTF_CHECK(1, 2);

#endif  // HSFLASH_LINK_DIAGNOSTICS_H
