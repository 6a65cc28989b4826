// SPDX-License-Identifier: MIT
// The whole run, from command line to exit status; app/main.cpp only calls this, so tests can
// drive the real entry path in-process.
#ifndef HSFLASH_APP_RUN_H
#define HSFLASH_APP_RUN_H

// Exit status: 0 the image is written and verified (and protected where that applies),
// 1 any failure, 2 the usage line (no bit file named).
int hsflash_main(int argc, char** argv);

#endif  // HSFLASH_APP_RUN_H
