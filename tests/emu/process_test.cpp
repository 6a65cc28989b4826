// SPDX-License-Identifier: MIT
// The provider as a separate program meets it: configured from HSFLASH_EMU, replaceable by a
// stand-in library (through LD_PRELOAD on POSIX, as a DLL beside the executable on Windows),
// exporting the seam only, and holding its image against a second run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/emu/emu_test_support.h"
#include "tests/support/os_process.h"

namespace emu_test {
namespace {

using hsflash_test::ProcessRun;

// Runs the probe with HSFLASH_EMU as given (unset when empty), the rest of the environment
// inherited; with `stand_in`, that library takes the provider's place.
ProcessRun run_probe(const std::string& hsflash_emu, const std::string& stand_in = "") {
    hsflash_test::Environment set;
    std::vector<std::string> unset{"HSFLASH_EMU", "LD_PRELOAD"};
    if (!hsflash_emu.empty())
        set.push_back({"HSFLASH_EMU", hsflash_emu});
    std::string probe = EMU_PROBE_PATH;
    std::string folder;
    if (!stand_in.empty()) {
#ifdef _WIN32
        // Windows loads the DLL it finds beside the executable first.
        folder = hsflash_test::make_temp_dir("emu-stand-in-");
        const std::string copy = folder + "/" + std::filesystem::path(probe).filename().string();
        if (!hsflash_test::copy_file(probe, copy) ||
            !hsflash_test::copy_file(stand_in, folder + "/d2xx_emu.dll"))
            return ProcessRun{-1, "", "cannot set up " + folder};
        probe = copy;
#else
        set.push_back({"LD_PRELOAD", stand_in});
        // A sanitizer runtime would otherwise insist on being loaded first.
        const char* asan = std::getenv("ASAN_OPTIONS");
        set.push_back({"ASAN_OPTIONS", std::string(asan != nullptr && *asan != '\0' ? asan : "") +
                                           (asan != nullptr && *asan != '\0' ? ":" : "") +
                                           "verify_asan_link_order=0"});
#endif
    }
    ProcessRun run = hsflash_test::run_process(probe, {}, set, unset);
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return run;
}

TEST(Provider, AStandInLibraryTakesItsPlace) {
    ProcessRun plain = run_probe("");
    EXPECT_EQ(plain.out, "FT_OpenEx=0\nFT_Close=0\n") << plain.err;
    EXPECT_EQ(plain.err, "");

    // A bad setting too: the provider, loaded but replaced, must not read it at load time.
    ProcessRun replaced = run_probe("foo=1", FAKE_SEAM_PATH);
    EXPECT_EQ(replaced.status, 0);
    EXPECT_EQ(replaced.err, "fake-seam: FT_OpenEx\n");
    EXPECT_EQ(replaced.out, "FT_OpenEx=2\n");
}

// On Windows the exports are read with objdump by a host-side test (windows.ProviderExports).
#ifndef _WIN32
TEST(Provider, ExportsExactlyTheSeam) {
    FILE* nm = popen("nm -D --defined-only '" EMU_PROVIDER_PATH "'", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(names, (std::set<std::string>{
                         "FT_Close", "FT_CreateDeviceInfoList", "FT_GetDeviceInfoDetail",
                         "FT_GetQueueStatus", "FT_OpenEx", "FT_Purge", "FT_Read", "FT_SetBitMode",
                         "FT_SetChars", "FT_SetFlowControl", "FT_SetLatencyTimer", "FT_SetTimeouts",
                         "FT_SetUSBParameters", "FT_Write", "Platform_NowNs",
                         "Platform_ProgramFile", "Platform_RequestStop", "Platform_Sleep"}));
}
#endif

TEST(Provider, ReadsItsSettingsFromHsflashEmu) {
    struct Case {
        const char* setting;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"chip=W25Q16,busy_scale=0.5", "FT_OpenEx=0\nFT_Close=0\n", ""},
        {"chip=W25Q16;description=Other", "FT_OpenEx=2\n", ""},
        {"nodevice", "FT_OpenEx=2\n", ""},
        {"fault=open", "FT_OpenEx=3\n", ""},
        {"foo=1", "FT_OpenEx=2\n", "hsflash-emu: HSFLASH_EMU: unknown key 'foo'\n"},
        {"chip=W25Q99", "FT_OpenEx=2\n",
         "hsflash-emu: HSFLASH_EMU: unknown chip 'W25Q99' for key 'chip'\n"},
        {"ready_delay_ms=abc", "FT_OpenEx=2\n",
         "hsflash-emu: HSFLASH_EMU: bad value 'abc' for key 'ready_delay_ms' (expected "
         "milliseconds)\n"},
        {"trace=/nonexistent-dir/t.log", "FT_OpenEx=2\n",
         "hsflash-emu: cannot open trace file '/nonexistent-dir/t.log': No such file or "
         "directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ProcessRun run = run_probe(c.setting);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Provider, SecondRunCannotOpenAnImageInUse) {
    const std::string dir = hsflash_test::make_temp_dir("emu-lock-");
    const std::string image = dir + "/flash.img";
    emu::DeviceConfig c = with_part("W25X40");
    c.image_path = image;
    emu::configure(c);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);

    ProcessRun second = run_probe("chip=W25X40;image=" + image);
    EXPECT_EQ(second.out, "FT_OpenEx=3\n");
    EXPECT_EQ(second.err, "hsflash-emu: image '" + image + "' is in use by another run\n");

    ASSERT_EQ(FT_Close(h), FT_OK);
    ProcessRun after = run_probe("chip=W25X40;image=" + image);
    EXPECT_EQ(after.out, "FT_OpenEx=0\nFT_Close=0\n") << after.err;

    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace emu_test
