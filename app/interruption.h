// SPDX-License-Identifier: MIT
// Ctrl-C (SIGINT), SIGTERM and SIGHUP during a run: the first asks the run to stop (the transfer
// in flight finishes, no further flash command goes out, the bridge is reset and closed); a
// second ends the program at once. SIGPIPE is ignored for the run, so a closed standard output
// only makes its writes fail.
#ifndef HSFLASH_APP_INTERRUPTION_H
#define HSFLASH_APP_INTERRUPTION_H

// Installs the handlers for the run; the previous ones come back with Interruption_Restore.
void Interruption_Install();
void Interruption_Restore();
// For the executable: the handlers stay until the process has ended, so that a signal while it
// exits after the run cannot turn the run's status into a death by that signal.
void Interruption_KeepToExit();

// A file that a second signal, which ends the program at once, removes first (the run removes
// it itself otherwise); null: none.
void Interruption_RemoveOnAbort(const char* path);

// After a stopped run: the one line saying what the flash may hold, and the exit status
// (128 + the signal's number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
int Interruption_Report();

#endif  // HSFLASH_APP_INTERRUPTION_H
