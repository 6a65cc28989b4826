// SPDX-License-Identifier: MIT
// Several emulated bridges: how HSFLASH_EMU declares them, and that each keeps its own faults,
// trace and chip while the others are listed and opened beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/emu/emu_test_support.h"
#include "tests/support/os_process.h"

namespace emu_test {
namespace {

TEST(EmuBridges, TextDeclaresOneBridgePerSerial) {
    std::string error;
    // Today's single-bridge form is one bridge with the default serial number.
    auto single = emu::parse_bridges("chip=W25Q16;image=/tmp/a.img", &error);
    ASSERT_TRUE(single) << error;
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ(single->front().serial, "HS000001");
    EXPECT_EQ(single->front().part, "W25Q16");

    // The first serial names the bridge described so far; each later one begins the next.
    auto three = emu::parse_bridges(
        "chip=W25Q16;serial=HS1;image=/tmp/a.img; serial=HS2,fault=open;serial=HS3;nodevice",
        &error);
    ASSERT_TRUE(three) << error;
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[0].serial, "HS1");
    EXPECT_EQ((*three)[0].part, "W25Q16");
    EXPECT_EQ((*three)[0].image_path, "/tmp/a.img");
    EXPECT_EQ((*three)[1].serial, "HS2");
    EXPECT_EQ((*three)[1].part, "IS25LP128") << "a later bridge starts from the defaults";
    EXPECT_TRUE((*three)[1].fail_open);
    EXPECT_FALSE((*three)[0].fail_open);
    EXPECT_FALSE((*three)[2].description.has_value());
    EXPECT_TRUE((*three)[0].description.has_value());
}

TEST(EmuBridges, BadBridgeDeclarationsAreNamed) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"serial=HS1;serial=HS1", "serial 'HS1' is given to two bridges"},
        {"serial=HS1;image=/tmp/x;serial=HS2;image=/tmp/x",
         "image '/tmp/x' is given to two bridges"},
        {"serial", "key 'serial' needs a value"},
        {"serial=HS 1",
         "bad value 'HS 1' for key 'serial' (expected 1 to 14 letters, digits, '-' or '_')"},
        {"serial=HS1234567890ABC",
         "bad value 'HS1234567890ABC' for key 'serial' (expected 1 to 14 letters, digits, '-' "
         "or '_')"},
        {"serial=HS1;serial=HS2;foo=1", "unknown key 'foo'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(emu::parse_bridges(c.text, &error));
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_FALSE(emu::parse_config("serial=HS1;serial=HS2", &error));
    EXPECT_EQ(error, "more than one bridge");
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EmuBridges, EachBridgeKeepsItsOwnFaultsTraceAndChip) {
    const std::string dir = hsflash_test::make_temp_dir("emu-bridges-");
    const std::string trace1 = dir + "/t1.log";
    const std::string trace2 = dir + "/t2.log";
    emu::DeviceConfig first = with_part("W25Q16");
    first.serial = "HS1";
    first.trace_path = trace1;
    emu::DeviceConfig refusing = with_part("W25X40");
    refusing.serial = "HS2";
    refusing.fail_open = true;
    emu::DeviceConfig second = with_part("W25X40");
    second.serial = "HS3";
    second.trace_path = trace2;
    emu::configure_bridges({first, refusing, second});

    char hs2[] = "HS2A";
    char hs3[] = "HS3A";
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(hs2, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_DEVICE_NOT_OPENED);
    FT_HANDLE h3 = nullptr;
    ASSERT_EQ(FT_OpenEx(hs3, FT_OPEN_BY_SERIAL_NUMBER, &h3), FT_OK);
    FT_HANDLE h1 = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &h1), FT_OK);
    EXPECT_NE(h1, h3);
    // A second open by description takes the next free bridge with it; none is left.
    FT_HANDLE none = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &none),
              FT_DEVICE_NOT_OPENED);

    EXPECT_EQ(FT_SetLatencyTimer(h3, 2), FT_OK);
    EXPECT_EQ(emu::selected_bridge(), 2u) << "a handle's call speaks of its bridge";
    EXPECT_EQ(emu::chip().part().name, std::string("W25X40"));
    EXPECT_EQ(FT_Close(h3), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(h3, 2), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetLatencyTimer(h1, 2), FT_OK) << "closing one bridge leaves the other open";
    EXPECT_EQ(emu::chip().part().name, std::string("W25Q16"));
    EXPECT_EQ(FT_Close(h1), FT_OK);

    const std::string t1 = slurp(trace1);
    const std::string t3 = slurp(trace2);
    EXPECT_NE(t1.find("call FT_OpenEx(\"Morvalentics MCU A\", 2) = 0"), std::string::npos) << t1;
    EXPECT_EQ(t1.find("HS3A"), std::string::npos) << t1;
    EXPECT_NE(t3.find("call FT_OpenEx(\"HS3A\", 1) = 0"), std::string::npos) << t3;
    EXPECT_EQ(t3.find("Morvalentics"), std::string::npos) << t3;
    emu::configure({});  // lets go of the trace files: Windows removes no open file
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The caller's buffers hold FT_SERIAL_NUMBER_SIZE and FT_DESCRIPTION_SIZE bytes: longer
// strings are cut to fit with their NUL, and nothing is written past them.
TEST(EmuBridges, ListingStringsAreCutToTheCallersBuffers) {
    emu::DeviceConfig config;
    config.description = std::string(70, 'D') + " A";
    config.serial = std::string(20, 'S');
    emu::configure(config);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    constexpr char kGuard = 0x5A;
    char serial[FT_SERIAL_NUMBER_SIZE + 8];
    char description[FT_DESCRIPTION_SIZE + 8];
    std::memset(serial, kGuard, sizeof serial);
    std::memset(description, kGuard, sizeof description);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, serial, description, nullptr),
        FT_OK);
    EXPECT_EQ(std::string(serial), std::string(FT_SERIAL_NUMBER_SIZE - 1, 'S'));
    EXPECT_EQ(std::string(description), std::string(FT_DESCRIPTION_SIZE - 1, 'D'));
    EXPECT_EQ(std::string(serial + FT_SERIAL_NUMBER_SIZE, 8), std::string(8, kGuard));
    EXPECT_EQ(std::string(description + FT_DESCRIPTION_SIZE, 8), std::string(8, kGuard));
    emu::configure({});
}

}  // namespace
}  // namespace emu_test
