// SPDX-License-Identifier: MIT
// The whole run through hsflash_main against the emulated headstage: what each way of ending
// prints on both streams, its exit status, and which device calls it made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "tests/app/call_counter.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::run_hsflash;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

const char kUsage[] = "Usage: program <bit file> [page offset]\n";
// Standard error's line after the usage line of a usage error.
const char kUsageHint[] = "hsflash-emu: 'hsflash-emu --help' lists the options\n";
const char kOpenFailed[] = "Can't open FT2232H device! \n";
const char kSyncFailed[] = "Can't set sync mode! \n";
const char kSending[] = "Sending headstage programming command... \n";
const char kHandshake[] =
    "Sending headstage programming command... \n"
    "\n"
    "Waiting for headstage...\n"
    "Headstage detected\n";

std::string programming_line(const std::string& path) {
    return "\nProgramming External Flash Memory with \"" + path + "\".\n";
}

// "FT_SetBitMode(255,64)": each call with its numeric arguments.
std::vector<std::string> call_log() {
    std::vector<std::string> out;
    for (const emu::TraceEvent& e : emu::calls()) {
        std::string s = e.name + "(";
        for (size_t i = 0; i < e.args.size(); ++i) {
            if (i > 0)
                s += ',';
            s += std::to_string(e.args[i]);
        }
        out.push_back(s + ")");
    }
    return out;
}

const std::vector<std::string> kConfiguration = {
    "FT_SetUSBParameters(65536,65536)",
    "FT_SetFlowControl(256,0,0)",
    "FT_SetChars(0,0,0,0)",
    "FT_SetTimeouts(100,0)",
    "FT_SetLatencyTimer(2)",
    "FT_Purge(3)",
};

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class RunTest : public ::testing::Test {
  protected:
    void SetUp() override { calls_made::reset(); }
    void TearDown() override { emu::set_observer({}); }

    TempFile file_{pattern(1000)};
};

TEST_F(RunTest, NoArgumentPrintsUsageAndTouchesNothing) {
    RunResult r = run_hsflash({});
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, kUsageHint);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(emu::calls().empty());
    EXPECT_EQ(calls_made::set_bit_mode() + calls_made::close(), 0);
}

TEST_F(RunTest, HelpPrintsUsageAndSucceeds) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        RunResult r = run_hsflash({flag, "2048"});
        // The usage line as ever, then the full help.
        EXPECT_EQ(r.out.substr(0, strlen(kUsage)), kUsage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(emu::calls().empty());
    }
}

TEST_F(RunTest, BadFileEndsTheRunBeforeTheDeviceIsTouched) {
    emu::DeviceConfig noDevice;
    noDevice.description.reset();
    for (const emu::DeviceConfig& device : {emu::DeviceConfig{}, noDevice}) {
        SCOPED_TRACE(device.description ? "device attached" : "no device");
        calls_made::reset();
        RunResult r = run_hsflash({file_.dir() + "/missing.bit"}, device);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Cannot open file\nhsflash-emu: '" + file_.dir() +
                             "/missing.bit': No such file or directory\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(emu::calls().empty());
        EXPECT_EQ(calls_made::set_bit_mode() + calls_made::close(), 0);
    }
}

TEST_F(RunTest, DeviceThatCannotBeOpenedIsNeitherResetNorClosed) {
    emu::DeviceConfig absent;
    absent.description.reset();
    emu::DeviceConfig otherName;
    otherName.description = "Morvalentics MCU B";
    emu::DeviceConfig refusing;
    refusing.fail_open = true;
    const struct {
        const char* name;
        emu::DeviceConfig device;
    } cases[] = {
        {"no device", absent}, {"another description", otherName}, {"open refused", refusing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_made::reset();
        RunResult r = run_hsflash({file_.path()}, c.device);
        EXPECT_EQ(r.out, kOpenFailed);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        // Beside the open only the listing, which asks for the other bridges' names.
        std::vector<std::string> calls = call_log();
        std::erase_if(calls, [](const std::string& call) {
            return call.starts_with("FT_CreateDeviceInfoList") ||
                   call.starts_with("FT_GetDeviceInfoDetail");
        });
        EXPECT_EQ(calls, std::vector<std::string>{"FT_OpenEx(2)"});
        ASSERT_FALSE(emu::calls().empty());
        EXPECT_EQ(emu::calls()[0].text, "Morvalentics MCU A");
        EXPECT_EQ(calls_made::set_bit_mode(), 0);
        EXPECT_EQ(calls_made::close(), 0);
    }
}

TEST_F(RunTest, RefusedSyncModeIsReportedThenResetAndClosed) {
    emu::DeviceConfig device;
    device.fail_sync_mode = true;
    RunResult r = run_hsflash({file_.path()}, device);
    EXPECT_EQ(r.out, kSyncFailed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(call_log(), (std::vector<std::string>{"FT_OpenEx(2)", "FT_SetBitMode(255,64)",
                                                    "FT_SetBitMode(255,0)", "FT_Close()"}));
    EXPECT_FALSE(emu::device_open());
}

TEST_F(RunTest, FailedConfigurationCallIsNamedAndAllSixAreStillMade) {
    for (const std::string failing : {"FT_SetUSBParameters", "FT_SetFlowControl", "FT_SetChars",
                                      "FT_SetTimeouts", "FT_SetLatencyTimer", "FT_Purge"}) {
        SCOPED_TRACE(failing);
        emu::DeviceConfig device;
        device.fail_config_call = failing;
        RunResult r = run_hsflash({file_.path()}, device);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "hsflash-emu: configuration call " + failing + " failed with status 4\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(call_log(), concat({{"FT_OpenEx(2)", "FT_SetBitMode(255,64)"},
                                      kConfiguration,
                                      {"FT_SetBitMode(255,0)", "FT_Close()"}}));
        for (const emu::TraceEvent& e : emu::calls()) {
            if (e.name == failing) {
                EXPECT_NE(e.status, 0u);
            }
        }
    }
}

TEST_F(RunTest, UnwrittenProgrammingCommandEndsAfterItsLineWithResetAndClose) {
    emu::DeviceConfig device;
    device.fail_command_write = true;
    RunResult r = run_hsflash({file_.path()}, device);
    EXPECT_EQ(r.out, kSending);
    EXPECT_EQ(r.err,
              "hsflash-emu: FT_Write of the headstage programming command failed with status 4\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(call_log(), concat({{"FT_OpenEx(2)", "FT_SetBitMode(255,64)"},
                                  kConfiguration,
                                  {"FT_Write(3)", "FT_SetBitMode(255,0)", "FT_Close()"}}));
}

TEST_F(RunTest, SuccessfulRunPrintsTheAccountExitsZeroAndLeavesTheImageInFlash) {
    // Path as typed, not normalised.
    const std::string typed = file_.dir() + "/./image.bit";
    RunResult r = run_hsflash({typed});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = kHandshake + programming_line(typed);
    ASSERT_GE(r.out.size(), head.size());
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_NE(r.out.find("\nWriting bitfile to flash address 0x400000.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Pass\n"), std::string::npos);

    const std::vector<std::string> calls = call_log();
    const std::vector<std::string> setup =
        concat({{"FT_OpenEx(2)", "FT_SetBitMode(255,64)"}, kConfiguration, {"FT_Write(3)"}});
    ASSERT_GT(calls.size(), setup.size() + 2);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + setup.size()), setup);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"FT_SetBitMode(255,0)", "FT_Close()"}));
    EXPECT_EQ(calls_made::set_bit_mode(), 2);
    EXPECT_EQ(calls_made::close(), 1);

    const Bytes image = pattern(1000);
    const std::vector<uint8_t>& memory = emu::chip().memory();
    ASSERT_GE(memory.size(), 0x400000u + image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin() + 0x400000));
}

TEST_F(RunTest, FailedProgrammingSequenceExitsOneAfterResetAndClose) {
    // A 512 KiB part: the default start page leaves no room for any image.
    emu::DeviceConfig device;
    device.part = "SST25VF040B";
    RunResult r = run_hsflash({file_.path()}, device);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "hsflash-emu: the default start page 2048 (address 0x080000) is at the end of this "
              "chip, so a page offset must be given; the image is 1000 bytes, the chip holds "
              "524288 bytes; it fits at page offsets 0 to 2044\n");
    const std::string head = kHandshake + programming_line(file_.path());
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail = "Bit file does not fit into Flash memory.\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    const std::vector<std::string> calls = call_log();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"FT_SetBitMode(255,0)", "FT_Close()"}));
}

// A line that cannot be taken as it stands ends the run before the bit file is opened (the
// file named here does not exist) and before the device is touched: no guess at what was meant.
TEST_F(RunTest, MalformedCommandLineIsAUsageErrorThatOpensNothing) {
    const std::string missing = file_.path() + ".missing";
    const std::string usage = kUsage;
    const std::string hint = kUsageHint;
    const std::string offsetHint =
        "' is not a page number: give one or more decimal digits, a count of 256-byte pages\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string out;
    };
    const Case cases[] = {
        {{missing, "0x4000"}, "hsflash-emu: page offset '0x4000" + offsetHint, ""},
        {{missing, "abc"}, "hsflash-emu: page offset 'abc" + offsetHint, ""},
        {{missing, ""}, "hsflash-emu: page offset '" + offsetHint, ""},
        {{missing, " 12"}, "hsflash-emu: page offset ' 12" + offsetHint, ""},
        {{missing, "+12"}, "hsflash-emu: page offset '+12" + offsetHint, ""},
        {{missing, "12abc"}, "hsflash-emu: page offset '12abc" + offsetHint, ""},
        {{missing, "--", "-1"}, "hsflash-emu: page offset '-1" + offsetHint, ""},
        {{missing, "--verify"},
         "hsflash-emu: unknown option '--verify' (see --help)\n" + hint,
         usage},
        {{missing, "-1"}, "hsflash-emu: unknown option '-1' (see --help)\n" + hint, usage},
        {{"-", missing}, "hsflash-emu: unknown option '-' (see --help)\n" + hint, usage},
        {{missing, "4096", "16384"},
         "hsflash-emu: too many arguments: '16384' (expected <bit file> [page offset])\n" + hint,
         usage},
        // The modes beside a run, and what each takes.
        {{"--read", ""},
         "hsflash-emu: option '--read' needs the name of the file to write\n" + hint,
         usage},
        {{"--read", missing, "--read", missing},
         "hsflash-emu: option '--read' is given twice\n" + hint,
         usage},
        {{"--read", missing, "12", "13"},
         "hsflash-emu: too many arguments: '13' (expected --read FILE [page offset])\n" + hint,
         usage},
        {{"--read", missing, "0x10"}, "hsflash-emu: page offset '0x10" + offsetHint, ""},
        {{"--read", missing, "--length", "0"},
         "hsflash-emu: length '0' is not a count of bytes: give decimal digits, 1 or more\n",
         ""},
        {{"--read", missing, "--length", "4k"},
         "hsflash-emu: length '4k' is not a count of bytes: give decimal digits, 1 or more\n",
         ""},
        {{"--length", "256", missing},
         "hsflash-emu: option '--length' goes with '--read' only\n" + hint,
         usage},
        {{"--read", missing, "--verify-only", missing},
         "hsflash-emu: options '--read' and '--verify-only' exclude each other\n" + hint,
         usage},
        {{"--all", "--read", missing},
         "hsflash-emu: option '--all' programs or verifies; it does not go with '--read'\n" + hint,
         usage},
        {{"--all", "--serial", "HS000001", missing},
         "hsflash-emu: option '--all' chooses the bridges itself; it does not go with "
         "'--serial'\n" +
             hint,
         usage},
        {{"--list", "--all"}, "hsflash-emu: option '--list' takes no other mode\n" + hint, usage},
        {{"--probe", "--read", missing},
         "hsflash-emu: option '--probe' takes no other mode\n" + hint,
         usage},
        {{"--verify-only"}, hint, usage},
        {{"--all"}, hint, usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = run_hsflash(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(emu::calls().empty());
    }
}

// After "--" every argument is a file name or an offset, even one that starts with '-'.
TEST_F(RunTest, DoubleDashEndsTheOptions) {
    TempFile dashed(pattern(1000), "-x.bit");
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dashed.dir().c_str()), 0);
    RunResult r = run_hsflash({"--", "-x.bit", "4096"});
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("with \"-x.bit\".\n"), std::string::npos);
    EXPECT_NE(r.out.find("flash address 0x100000."), std::string::npos);
}

// With standard output going to a file, only an unbuffered stream puts a line on it before
// the next device call.
TEST_F(RunTest, ConsoleLinesAreOutBeforeTheNextTransferStarts) {
    std::vector<std::string> seenAtWrites;
    emu::set_observer([&](const emu::TraceEvent& e) {
        if (e.kind == emu::TraceEvent::Kind::Call && e.name == "FT_Write")
            seenAtWrites.push_back(hsflash_test::console_out_now());
    });
    RunResult r = run_hsflash({file_.path()});
    emu::set_observer({});
    ASSERT_EQ(r.status, 0);
    ASSERT_GE(seenAtWrites.size(), 2u);
    // The programming command's write, then the first frame after the handshake.
    EXPECT_EQ(seenAtWrites[0], kSending);
    EXPECT_EQ(seenAtWrites[1], kHandshake + programming_line(file_.path()));
    // Every frame finds at least what the one before it found, and a row of progress dots
    // is seen growing between frames.
    bool dotSeen = false;
    for (size_t i = 1; i < seenAtWrites.size(); ++i) {
        ASSERT_EQ(seenAtWrites[i].rfind(seenAtWrites[i - 1], 0), 0u) << "write " << i;
        dotSeen = dotSeen || seenAtWrites[i].back() == '.';
    }
    EXPECT_TRUE(dotSeen);
}

}  // namespace
