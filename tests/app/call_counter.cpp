// SPDX-License-Identifier: MIT
// Linked with -Wl,--wrap=FT_SetBitMode,--wrap=FT_Close.
#include "tests/app/call_counter.h"

#include "platform/d2xx.h"

namespace {
int g_setBitMode = 0;
int g_close = 0;
}  // namespace

extern "C" {
FT_STATUS __real_FT_SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode);
FT_STATUS __real_FT_Close(FT_HANDLE handle);

FT_STATUS __wrap_FT_SetBitMode(FT_HANDLE handle, UCHAR mask, UCHAR mode) {
    ++g_setBitMode;
    return __real_FT_SetBitMode(handle, mask, mode);
}

FT_STATUS __wrap_FT_Close(FT_HANDLE handle) {
    ++g_close;
    return __real_FT_Close(handle);
}
}

namespace calls_made {
void reset() {
    g_setBitMode = g_close = 0;
}
int set_bit_mode() {
    return g_setBitMode;
}
int close() {
    return g_close;
}
}  // namespace calls_made
