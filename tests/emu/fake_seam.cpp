// SPDX-License-Identifier: MIT
// A stand-in provider for LD_PRELOAD: exports the seam (the rest from seam_stubs.cpp), finds
// no device, and says so on standard error so a test can tell it ran instead of the real
// provider.
#include <cstdio>

#include "platform/d2xx.h"

extern "C" {

FT_STATUS FT_OpenEx(void*, DWORD, FT_HANDLE*) {
    std::fputs("fake-seam: FT_OpenEx\n", stderr);
    return FT_DEVICE_NOT_FOUND;
}
}  // extern "C"
