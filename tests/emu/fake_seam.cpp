// A stand-in provider for LD_PRELOAD: exports the seam, finds no device, and says so on
// standard error so a test can tell it ran instead of the real provider.
#include <cstdio>

#include "platform/d2xx.h"

extern "C" {

FT_STATUS FT_OpenEx(void*, DWORD, FT_HANDLE*) {
    std::fputs("fake-seam: FT_OpenEx\n", stderr);
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_SetBitMode(FT_HANDLE, UCHAR, UCHAR) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_SetUSBParameters(FT_HANDLE, ULONG, ULONG) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_SetFlowControl(FT_HANDLE, USHORT, UCHAR, UCHAR) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_SetChars(FT_HANDLE, UCHAR, UCHAR, UCHAR, UCHAR) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_SetTimeouts(FT_HANDLE, ULONG, ULONG) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_SetLatencyTimer(FT_HANDLE, UCHAR) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_Purge(FT_HANDLE, ULONG) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_GetQueueStatus(FT_HANDLE, DWORD*) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_Write(FT_HANDLE, void*, DWORD, DWORD*) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_Read(FT_HANDLE, void*, DWORD, DWORD*) {
    return FT_INVALID_HANDLE;
}
FT_STATUS FT_Close(FT_HANDLE) {
    return FT_INVALID_HANDLE;
}
void Platform_Sleep(uint32_t) {}

}  // extern "C"
