// SPDX-License-Identifier: MIT
// A request to stop the run (SIGINT, SIGTERM, SIGHUP): set from a signal handler, read by the
// tunnel, which then sends nothing more, and by the waits and flash operations, which then end
// early.
#ifndef HSFLASH_LINK_STOP_REQUEST_H
#define HSFLASH_LINK_STOP_REQUEST_H

// Async-signal-safe: only stores the signal number.
void Stop_Request(int signal);
// The signal that asked, or 0.
int Stop_Signal();
bool Stop_Requested();
// A new run starts without a request.
void Stop_Clear();

#endif  // HSFLASH_LINK_STOP_REQUEST_H
