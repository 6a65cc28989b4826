// SPDX-License-Identifier: MIT
// hsflash --list: one line per attached headstage bridge, for people and for scripts.
#ifndef HSFLASH_APP_LIST_BRIDGES_H
#define HSFLASH_APP_LIST_BRIDGES_H

// Prints the list; returns the exit status (0 also when no bridge is attached).
int ListBridges();

#endif  // HSFLASH_APP_LIST_BRIDGES_H
