// SPDX-License-Identifier: MIT
// Two FT2232H bridges plugged in at once, modelled at the USB level: the provider's listing
// calls and its open by serial number, through the real libftdi1 and libusb.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "tests/ftdi/ft2232h_model.h"

namespace ftdi_test {
namespace {

struct Entry {
    DWORD flags = 0, type = 0, id = 0, location = 0;
    std::string serial, description;
    FT_HANDLE handle = nullptr;
};

std::vector<Entry> list_all() {
    DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<Entry> entries;
    for (DWORD i = 0; i < count; ++i) {
        Entry e;
        char serial[FT_SERIAL_NUMBER_SIZE] = {};
        char description[FT_DESCRIPTION_SIZE] = {};
        EXPECT_EQ(FT_GetDeviceInfoDetail(i, &e.flags, &e.type, &e.id, &e.location, serial,
                                         description, &e.handle),
                  FT_OK);
        e.serial = serial;
        e.description = description;
        entries.push_back(e);
    }
    EXPECT_EQ(FT_GetDeviceInfoDetail(count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              FT_DEVICE_NOT_FOUND);
    return entries;
}

ModelConfig bridge(const char* serial, unsigned port) {
    ModelConfig c;
    c.serial = serial;
    c.port = port;
    return c;
}

TEST(TwoBridges, ListedPerChannelByEepromStringsWithLocationAndWhoHoldsThem) {
    ModelConfig held = bridge("HS000002", 2);
    held.claim_busy = true;  // another process has claimed both interfaces
    Ft2232hModel first(bridge("HS000001", 1), nullptr);
    Ft2232hModel second(held, nullptr);

    FT_HANDLE mine = nullptr;
    char wanted[] = "HS000001A";
    ASSERT_EQ(FT_OpenEx(wanted, FT_OPEN_BY_SERIAL_NUMBER, &mine), FT_OK);
    std::vector<Entry> entries = list_all();
    ASSERT_EQ(entries.size(), 4u);
    const struct {
        const char* serial;
        const char* description;
        DWORD location;
        bool opened;
        bool ours;
    } expected[] = {
        {"HS000001A", "Morvalentics MCU A", 0x01100000, true, true},
        {"HS000001B", "Morvalentics MCU B", 0x01100000, false, false},
        {"HS000002A", "Morvalentics MCU A", 0x01200000, true, false},
        {"HS000002B", "Morvalentics MCU B", 0x01200000, true, false},
    };
    // libusb's order is not the order the devices were added in.
    if (entries[0].serial != "HS000001A")
        std::swap_ranges(entries.begin(), entries.begin() + 2, entries.begin() + 2);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].serial);
        EXPECT_EQ(entries[i].serial, expected[i].serial);
        EXPECT_EQ(entries[i].description, expected[i].description);
        EXPECT_EQ(entries[i].location, expected[i].location);
        EXPECT_EQ(entries[i].type, static_cast<DWORD>(FT_DEVICE_2232H));
        EXPECT_EQ(entries[i].id, 0x04036010u);
        EXPECT_EQ((entries[i].flags & FT_FLAGS_OPENED) != 0, expected[i].opened);
        EXPECT_NE(entries[i].flags & FT_FLAGS_HISPEED, 0u);
        EXPECT_EQ(entries[i].handle, expected[i].ours ? mine : nullptr);
    }
    EXPECT_EQ(FT_Close(mine), FT_OK);
}

TEST(TwoBridges, OpenBySerialTakesThatBridgeAndItsChannel) {
    Ft2232hModel first(bridge("HS000001", 1), nullptr);
    Ft2232hModel second(bridge("HS000002", 2), nullptr);
    const struct {
        const char* serial;
        FT_STATUS status;
        const Ft2232hModel* model;
        uint16_t channel_index;  // wIndex of its vendor requests: 1 = A, 2 = B
    } cases[] = {
        {"HS000002A", FT_OK, &second, 1},
        {"HS000001B", FT_OK, &first, 2},
        {"HS000003A", FT_DEVICE_NOT_FOUND, nullptr, 0},
        {"HS000001", FT_DEVICE_NOT_FOUND, nullptr, 0},  // the listed form has its letter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        FT_HANDLE handle = nullptr;
        std::string name = c.serial;
        ASSERT_EQ(FT_OpenEx(name.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), c.status);
        if (c.status != FT_OK)
            continue;
        const size_t before = c.model->vendor_requests().size();
        EXPECT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
        const std::vector<VendorRequest> requests = c.model->vendor_requests();
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requests.back().index, c.channel_index);
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
}

TEST(TwoBridges, OpenByDescriptionSaysWhichOfTheMatchingBridgesItTook) {
    Ft2232hModel first(bridge("HS000001", 1), nullptr);
    Ft2232hModel second(bridge("HS000002", 2), nullptr);
    FT_HANDLE handle = nullptr;
    char description[] = "Morvalentics MCU A";
    testing::internal::CaptureStderr();
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<Entry> entries = list_all();
    std::string taken;
    for (const Entry& e : entries) {
        if (e.handle == handle)
            taken = e.serial.substr(0, e.serial.size() - 1);
    }
    EXPECT_EQ(err,
              "hsflash: 2 bridges \"Morvalentics MCU A\" are attached; opening the one with "
              "serial number " +
                  taken + " (--serial chooses)\n");
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST(TwoBridges, ABridgeWhoseStringsCannotBeReadIsListedBlankAndSaidSo) {
    ModelConfig unreadable = bridge("HS000002", 2);
    unreadable.product_unreadable = true;
    Ft2232hModel first(bridge("HS000001", 1), nullptr);
    Ft2232hModel second(unreadable, nullptr);
    testing::internal::CaptureStderr();
    const std::vector<Entry> entries = list_all();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(entries.size(), 4u);
    size_t blank = 0;
    for (const Entry& e : entries)
        blank += e.serial.empty() && e.description.empty() ? 1 : 0;
    EXPECT_EQ(blank, 2u);
    EXPECT_EQ(err.rfind("hsflash: can't read an FT2232H's strings: no permission", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace ftdi_test
