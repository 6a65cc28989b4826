// SPDX-License-Identifier: MIT
// hsflash.exe as a user starts it on Windows: linked against ftd2xx.dll, which Windows finds
// beside the executable. The emulator's DLL copied there under that name stands in for the
// vendor's driver, and since it exports a Platform_Sleep of its own, the program's sleeps run
// on its virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/os_process.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::copy_file;
using hsflash_test::make_temp_dir;
using hsflash_test::ProcessRun;
using hsflash_test::read_whole_file;
using hsflash_test::run_process;

// A trace file's lines without those naming the image file, which differs from run to run.
std::string trace_without_image_notes(const std::string& path) {
    const Bytes bytes = read_whole_file(path);
    const std::string text(bytes.begin(), bytes.end());
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        if (line.find(" image '") == std::string::npos)
            kept += line;
        at = end;
    }
    return kept;
}

class VendorDll : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_temp_dir("hsflash-vendor-"); }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A folder holding only hsflash.exe and, when given, `dll` as ftd2xx.dll.
    std::string install(const std::string& name, const char* dll) {
        const std::string folder = dir_ + "/" + name;
        std::filesystem::create_directory(folder);
        EXPECT_TRUE(copy_file(HSFLASH_EXE, folder + "/hsflash.exe"));
        if (dll != nullptr) {
            EXPECT_TRUE(copy_file(dll, folder + "/ftd2xx.dll"));
        }
        return folder + "/hsflash.exe";
    }

    std::string dir_;
};

TEST_F(VendorDll, StandInFtd2xxRunsTheFlashOnItsOwnClockLikeHsflashEmu) {
    const std::string bit = dir_ + "/design.bit";
    {
        hsflash_test::TempFile source(hsflash_test::pattern(70000));
        ASSERT_TRUE(copy_file(source.path(), bit));
    }
    const std::string exe = install("vendor", EMU_DLL);
    const auto env = [&](const std::string& name) {
        return hsflash_test::Environment{{"HSFLASH_EMU", "chip=SST25VF016B;image=" + dir_ + "/" +
                                                             name + ".img;trace=" + dir_ + "/" +
                                                             name + ".log"}};
    };
    const ProcessRun vendor = run_process(exe, {bit}, env("vendor"));
    const ProcessRun emu = run_process(HSFLASH_EMU_EXE, {bit}, env("emu"));

    EXPECT_EQ(vendor.status, 0) << vendor.err;
    EXPECT_EQ(vendor.out, emu.out);
    EXPECT_EQ(vendor.err, emu.err);
    EXPECT_EQ(vendor.out.substr(vendor.out.size() - 5), "Pass\n");
    const Bytes image = read_whole_file(dir_ + "/vendor.img");
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image, read_whole_file(dir_ + "/emu.img"));
    // The program's sleeps reached the stand-in: its trace holds them, and event for event and
    // nanosecond for nanosecond it is hsflash-emu's.
    const std::string trace = trace_without_image_notes(dir_ + "/vendor.log");
    EXPECT_NE(trace.find(" sleep 50 ms\n"), std::string::npos);
    EXPECT_EQ(trace, trace_without_image_notes(dir_ + "/emu.log"));
}

// Without FTDI's driver package there is no ftd2xx.dll: Windows refuses to start the program,
// so nothing is printed and the status is not 0.
TEST_F(VendorDll, WithoutFtd2xxTheProgramDoesNotStart) {
    const std::string exe = install("bare", nullptr);
    const ProcessRun run = run_process(exe, {dir_ + "/any.bit"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
}

}  // namespace
