// SPDX-License-Identifier: MIT
// A stand-in provider for LD_PRELOAD: its FT_OpenEx reports "device not found" and says so on
// standard error, so a run shows which provider answered.
#include <cstdio>

#include "platform/d2xx.h"

extern "C" FT_STATUS FT_OpenEx(void*, DWORD, FT_HANDLE*) {
    fputs("preloaded FT_OpenEx\n", stderr);
    return FT_DEVICE_NOT_FOUND;
}
