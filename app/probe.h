// SPDX-License-Identifier: MIT
// hsflash --probe: what the program sees of the bridge, the headstage and the chip, before
// anything is written. It sends only commands that read.
#ifndef HSFLASH_APP_PROBE_H
#define HSFLASH_APP_PROBE_H

#include <cstdint>

// Opens the bridge (the one Link_SelectSerial chose), makes the handshake, identifies the chip
// and prints one fact a line on standard output. 1 when the headstage answered and the chip was
// identified, 0 otherwise (the reason has been printed).
uint8_t ProbeHeadstage();

#endif  // HSFLASH_APP_PROBE_H
