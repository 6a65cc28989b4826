// A stand-in provider for LD_PRELOAD: its FT_OpenEx reports "device not found" and says so on
// standard error, so a run shows which provider answered.
#include <cstdio>

#include "platform/d2xx.h"

extern "C" FT_STATUS FT_OpenEx(void*, DWORD, FT_HANDLE*) {
    fputs("preloaded FT_OpenEx\n", stderr);
    return FT_DEVICE_NOT_FOUND;
}

#ifdef _WIN32
// Windows takes every import of a DLL from the one DLL: a stand-in put in the provider's place
// exports the whole seam. Nothing past the open is reached.
extern "C" {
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
}
#endif
