// SPDX-License-Identifier: MIT
// The seam's calls past FT_OpenEx for a stand-in provider whose FT_OpenEx finds no device: a
// library put in the provider's place must export every name the executable takes from it
// (Windows resolves all of a DLL's imports from that one DLL). None of them is ever reached.
#include "platform/d2xx.h"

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

}  // extern "C"
