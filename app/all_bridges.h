// SPDX-License-Identifier: MIT
// --all: every attached headstage bridge at once, each in a child process of its own chosen
// by serial number, their accounts prefixed with the serial, then one summary.
#ifndef HSFLASH_APP_ALL_BRIDGES_H
#define HSFLASH_APP_ALL_BRIDGES_H

#include "app/command_line.h"

// Runs `line` (without --all) once per attached bridge; `argv0` is passed on as the children's
// program name. 0 only when every bridge passed; 1 when any failed or none is attached;
// 128 + the signal's number after SIGINT or SIGTERM, which each child gets once and answers
// with its own cleanup.
int RunAllBridges(const CommandLine& line, const char* argv0);

#endif  // HSFLASH_APP_ALL_BRIDGES_H
