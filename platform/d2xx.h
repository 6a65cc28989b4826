// SPDX-License-Identifier: MIT
// The seam between the program and whatever drives the FT2232H: the subset of the FTDI D2XX
// API the program uses, plus the one sleep. A provider is a shared library exporting exactly
// these symbols with C linkage; the executables reach them only through dynamic linking, so a
// library given in LD_PRELOAD (the vendor's own, or a test double) takes the provider's place.
// On Windows the provider is a DLL: the vendor's ftd2xx.dll, which has no Platform_Sleep (the
// program brings its own, platform/win/), or the emulator's d2xx_emu.dll.
#ifndef HSFLASH_PLATFORM_D2XX_H
#define HSFLASH_PLATFORM_D2XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FT_HANDLE;
typedef uint32_t FT_STATUS;
#ifdef _WIN32
// The types windows.h gives these names (32 bits there too), so both headers go together.
typedef unsigned long DWORD;
typedef unsigned long ULONG;
#else
typedef uint32_t DWORD;
typedef uint32_t ULONG;
#endif
typedef uint8_t UCHAR;
typedef uint16_t USHORT;

// Status values, numbered as D2XX numbers them.
enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
    FT_DEVICE_LIST_NOT_READY = 19,
};

// Flags and arguments.
enum {
    FT_OPEN_BY_SERIAL_NUMBER = 1,
    FT_OPEN_BY_DESCRIPTION = 2,
    FT_OPEN_BY_LOCATION = 4,
};
// FT_GetDeviceInfoDetail: the flags word, the device type, and the lengths of the two strings
// (serial number up to 16 characters, description up to 64, each NUL-terminated).
enum {
    FT_FLAGS_OPENED = 1,  // some process has the device open
    FT_FLAGS_HISPEED = 2,
};
enum {
    FT_DEVICE_2232C = 4,
    FT_DEVICE_2232H = 6,
};
enum {
    FT_SERIAL_NUMBER_SIZE = 16,
    FT_DESCRIPTION_SIZE = 64,
};
enum {
    FT_PURGE_RX = 1,
    FT_PURGE_TX = 2,
};
enum {
    FT_FLOW_NONE = 0x0000,
    FT_FLOW_RTS_CTS = 0x0100,
    FT_FLOW_DTR_DSR = 0x0200,
    FT_FLOW_XON_XOFF = 0x0400,
};
enum {
    FT_BITMODE_RESET = 0x00,
    FT_BITMODE_SYNC_FIFO = 0x40,
};

FT_STATUS FT_OpenEx(void* pArg1, DWORD Flags, FT_HANDLE* pHandle);
FT_STATUS FT_SetBitMode(FT_HANDLE ftHandle, UCHAR ucMask, UCHAR ucMode);
FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, ULONG ulInTransferSize, ULONG ulOutTransferSize);
FT_STATUS FT_SetFlowControl(FT_HANDLE ftHandle, USHORT usFlowControl, UCHAR uXon, UCHAR uXoff);
FT_STATUS FT_SetChars(FT_HANDLE ftHandle, UCHAR uEventCh, UCHAR uEventChEn, UCHAR uErrorCh,
                      UCHAR uErrorChEn);
FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ulReadTimeout, ULONG ulWriteTimeout);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE ftHandle, UCHAR ucLatency);
FT_STATUS FT_Purge(FT_HANDLE ftHandle, ULONG ulMask);
FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes);
FT_STATUS FT_Write(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToWrite, DWORD* lpBytesWritten);
FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead, DWORD* lpBytesReturned);
FT_STATUS FT_Close(FT_HANDLE ftHandle);

// Listing, D2XX style: FT_CreateDeviceInfoList takes a snapshot of the attached devices, one
// entry per channel of a multi-channel chip, and returns their number; FT_GetDeviceInfoDetail
// reads entry dwIndex of that snapshot. A channel is listed with its letter appended to the
// EEPROM's product string (description "Morvalentics MCU A") and to its serial number
// ("HS000001A"), and FT_OpenEx with FT_OPEN_BY_SERIAL_NUMBER takes the serial in that listed form.
// The ID is VID << 16 | PID. Our providers pack the location as the USB bus number in bits 31..24
// and the port path below it, one port a nibble from bits 23..20 down, a zero nibble ending it (bus
// 1, ports 2.3: 0x01230000). The program looks these two up at run time: an older library without
// them still runs a normal flash.
FT_STATUS FT_CreateDeviceInfoList(DWORD* lpdwNumDevs);
FT_STATUS FT_GetDeviceInfoDetail(DWORD dwIndex, DWORD* lpdwFlags, DWORD* lpdwType, DWORD* lpdwID,
                                 DWORD* lpdwLocId, void* lpSerialNumber, void* lpDescription,
                                 FT_HANDLE* pftHandle);

// Every sleep of the program goes through this, so an emulated provider can run it on a
// virtual clock.
void Platform_Sleep(uint32_t ms);

// Optional: the provider's clock in nanoseconds from an arbitrary start (the emulator's virtual
// clock; the host's steady clock over USB). The program looks it up while it runs, so a
// provider without it (the vendor's library in LD_PRELOAD) still works.
uint64_t Platform_NowNs(void);

// Optional: a file the program reads or writes in this run (the bit file, the file --read
// fills), told before the first open, so that a provider with files of its own (the emulator's
// trace and image) never writes into it. Looked up while the program runs, as the clock is.
void Platform_ProgramFile(const char* path);

// Optional: the program asks the provider to end a write that does not finish (a write without
// a time-out whose device stopped taking data) and to return from it with what went out. Called
// from a signal handler, so it only sets a flag. Looked up at run time like Platform_NowNs.
void Platform_RequestStop(void);

#ifdef __cplusplus
}
#endif

#endif  // HSFLASH_PLATFORM_D2XX_H
