// SPDX-License-Identifier: MIT
// The real hsflash-emu executable as a child process: its provider comes in by dynamic linking,
// so a library in LD_PRELOAD (on Windows: a DLL of the provider's name beside the executable)
// takes the provider's place. The console bytes are the same on both systems: lines end in a
// lone "\n" on Windows too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/run_harness.h"

namespace {

using hsflash_test::run_executable;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

const char kHandshake[] =
    "Sending headstage programming command... \n"
    "\n"
    "Waiting for headstage...\n"
    "Headstage detected\n";

RunResult run(const std::vector<std::string>& args, const std::string& emu,
              const char* preload = nullptr) {
    const std::vector<std::pair<std::string, std::string>> env = {{"HSFLASH_EMU", emu}};
    if (preload != nullptr)
        return hsflash_test::run_with_provider(hsflash_test::hsflash_emu_path(), preload, args,
                                               env);
    return run_executable(hsflash_test::hsflash_emu_path(), args, env);
}

TEST(ExecutableTest, RunsEndToEndAgainstTheEmulatedHeadstage) {
    TempFile file(hsflash_test::pattern(3000));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string emu;
        int status;
        std::string outStart;
        std::string err = "";
    } cases[] = {
        {"programmed",
         {file.path(), "0"},
         "chip=W25Q16",
         0,
         kHandshake + std::string("\nProgramming External Flash Memory with \"") + file.path() +
             "\".\n"},
        {"no device", {file.path()}, "nodevice=1", 1, "Can't open FT2232H device! \n"},
        // Started by its full path, the program names itself by its basename.
        {"usage",
         {},
         "",
         2,
         "Usage: program <bit file> [page offset]\n",
         "hsflash-emu: 'hsflash-emu --help' lists the options\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args, c.emu);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
        if (c.status != 0) {
            EXPECT_EQ(r.out, c.outStart);
        } else {
            EXPECT_NE(r.out.find("\nWriting bitfile to flash address 0x000000.\n"),
                      std::string::npos);
            EXPECT_EQ(r.out.substr(r.out.size() - 5), "Pass\n");
        }
    }
}

// The program tells the provider its bit file before the first open, at which the provider
// reads HSFLASH_EMU: a trace naming the bit file is refused before anything is written to it.
TEST(ExecutableTest, TraceNamingTheBitFileIsRefusedBeforeItIsWritten) {
    const hsflash_test::Bytes bytes = hsflash_test::pattern(3000);
    TempFile file(bytes);
    const RunResult r = run({file.path()}, "chip=W25Q16;trace=" + file.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(r.err, "hsflash-emu: key 'trace' names '" + file.path() +
                         "', a file the program reads or writes: the trace would be written into "
                         "it\n");
    EXPECT_EQ(hsflash_test::read_whole_file(file.path()), bytes);
}

TEST(ExecutableTest, PreloadedLibraryReplacesTheProvider) {
    TempFile file(hsflash_test::pattern(3000));
    // The emulated device is attached; only the preloaded FT_OpenEx stands in the way.
    const RunResult r = run({file.path()}, "", FAKE_PROVIDER_PATH);
    EXPECT_EQ(r.err, "preloaded FT_OpenEx\n");
    EXPECT_EQ(r.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
