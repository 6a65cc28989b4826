// SPDX-License-Identifier: MIT
// The provider without any USB device: what a user sees when the headstage is not plugged in,
// and the calls that need no device at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

#include "platform/d2xx.h"
#include "tests/ftdi/child_process.h"

namespace {

using ftdi_test::run_child;
using ftdi_test::TempFile;

TEST(NoDevice, HsflashSaysItCannotOpenTheBridgeAndFails) {
    TempFile bit_file(std::vector<unsigned char>(1000, 0xA5));
    auto result = run_child({HSFLASH_EXE, bit_file.path()}, {}, {"LD_PRELOAD", "UMOCKDEV_DIR"},
                            std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(result.exit_code, 1);
    // "Not found" is not a set-up problem: no hint on standard error.
    EXPECT_EQ(result.err, "");
}

TEST(NoDevice, AMalformedUsbIdIsOneLineOnStandardErrorAndTheOpenFails) {
    TempFile bit_file(std::vector<unsigned char>(1000, 0xA5));
    auto result = run_child({HSFLASH_EXE, bit_file.path()}, {"HSFLASH_USB_ID=0403:60100"},
                            {"LD_PRELOAD", "UMOCKDEV_DIR"}, std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "hsflash: HSFLASH_USB_ID: '0403:60100' is not a USB vendor and product id such as "
              "0403:6010; see README, Real hardware\n");
}

TEST(NoDevice, OpenReportsNotFoundOrRejectsWhatItCannotOpenBy) {
    struct Case {
        const char* description;
        DWORD flags;
        FT_STATUS expected;
    };
    const Case cases[] = {
        {"Morvalentics MCU A", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"Morvalentics MCU", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"HS000001A", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND},
        {"Morvalentics MCU A", FT_OPEN_BY_LOCATION, FT_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.description) + " flags " + std::to_string(c.flags));
        FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x1);
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(c.description), c.flags, &handle), c.expected);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST(NoDevice, ListingFindsNothing) {
    DWORD count = 99;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_NOT_FOUND);
}

TEST(NoDevice, EveryCallOnAHandleThatIsNotOpenIsAnInvalidHandle) {
    int not_a_device = 0;
    for (FT_HANDLE handle :
         {static_cast<FT_HANDLE>(nullptr), static_cast<FT_HANDLE>(&not_a_device)}) {
        uint8_t buf[4] = {};
        DWORD count = 7;
        EXPECT_EQ(FT_SetBitMode(handle, 0xFF, 0x40), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetUSBParameters(handle, 65536, 65536), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetChars(handle, 0, 0, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(handle, 100, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetLatencyTimer(handle, 2), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetQueueStatus(handle, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Write(handle, buf, sizeof buf, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Read(handle, buf, sizeof buf, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
    }
}

void on_alarm(int) {}

TEST(PlatformSleep, SleepsTheWholeTimeEvenWhenASignalInterruptsIt) {
    struct sigaction action = {};
    action.sa_handler = on_alarm;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer = {};
    timer.it_value.tv_usec = 10000;  // 10 ms in, then every 10 ms
    timer.it_interval.tv_usec = 10000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    Platform_Sleep(60);
    auto elapsed = std::chrono::steady_clock::now() - start;

    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(60));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
