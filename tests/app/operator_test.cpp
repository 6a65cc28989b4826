// SPDX-License-Identifier: MIT
// What the operator is told beyond the account of the run: the numbers behind a failure, long
// waits, and a stop by Ctrl-C, SIGTERM or SIGHUP. Whole runs of hsflash_main against the emulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "hsflash/version.h"
#include "platform/emu/emulator.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::read_whole_file;
using hsflash_test::run_hsflash;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

emu::DeviceConfig device(const std::string& text) {
    std::string error;
    std::optional<emu::DeviceConfig> parsed = emu::parse_config(text, &error);
    EXPECT_TRUE(parsed.has_value()) << error;
    return parsed.value_or(emu::DeviceConfig{});
}

std::string hex2(uint8_t b) {
    char text[8];
    snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The calls' names, the latest last.
std::vector<std::string> call_names() {
    std::vector<std::string> out;
    for (const emu::TraceEvent& e : emu::calls())
        out.push_back(e.name +
                      (e.name == "FT_SetBitMode" ? "(" + std::to_string(e.args[1]) + ")" : ""));
    return out;
}

class OperatorTest : public ::testing::Test {
  protected:
    void TearDown() override { emu::set_observer({}); }
};

TEST_F(OperatorTest, FitFailureGivesTheNumbersAndWhereTheImageWouldFit) {
    struct Case {
        const char* chip;
        std::vector<std::string> offset;
        size_t size;
        const char* line;
    };
    const Case cases[] = {
        // Default start page at the end of the chip: every run without an offset fails.
        {"SST25VF040B",
         {},
         1000,
         "the default start page 2048 (address 0x080000) is at the end of this chip, so a page "
         "offset must be given; the image is 1000 bytes, the chip holds 524288 bytes; it fits at "
         "page offsets 0 to 2044"},
        {"N25Q032A13",
         {},
         1000,
         "the default start page 16384 (address 0x400000) is at the end of this chip, so a page "
         "offset must be given; the image is 1000 bytes, the chip holds 4194304 bytes; it fits at "
         "page offsets 0 to 16380"},
        {"W25Q80",
         {},
         600000,
         "the image is 600000 bytes at address 0x080000 (default start page 2048); the chip holds "
         "1048576 bytes; it fits at page offsets 0 to 1752"},
        {"W25Q16",
         {"8000"},
         100000,
         "the image is 100000 bytes at address 0x1f4000 (page offset 8000); the chip holds "
         "2097152 bytes; it fits at page offsets 0 to 7801"},
        {"W25X40",
         {"0"},
         600000,
         "the image is 600000 bytes at address 0x000000 (page offset 0); the chip holds 524288 "
         "bytes; it fits at no page offset"},
        // The 32 MiB part is reached whole, through its extended address register.
        {"N25Q256A13",
         {"131069"},
         1000,
         "the image is 1000 bytes at address 0x1fffd00 (page offset 131069); the chip holds "
         "33554432 bytes; it fits at page offsets 0 to 131068"},
        {"W25Q16",
         {"99999999999"},
         1000,
         "page offset '99999999999' is outside the flash; the image is 1000 bytes, the chip holds "
         "2097152 bytes; it fits at page offsets 0 to 8188"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + (c.offset.empty() ? "default" : c.offset[0]));
        TempFile file(pattern(c.size));
        std::vector<std::string> args{file.path()};
        args.insert(args.end(), c.offset.begin(), c.offset.end());
        const RunResult r = run_hsflash(args, device(std::string("chip=") + c.chip));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ends_with(r.out, "Bit file does not fit into Flash memory.\n")) << r.out;
        EXPECT_EQ(r.err, std::string("hsflash-emu: ") + c.line + "\n");
    }
}

TEST_F(OperatorTest, VerifyFailureNamesTheFirstDifferingByte) {
    const Bytes image = pattern(1000);
    struct Case {
        const char* what;
        const char* settings;
        uint32_t address;
        uint32_t offset;  // in the image
        uint8_t mask;
        const char* result;
    };
    // The first case differs past the page's first byte, which the console line shows.
    const Case cases[] = {
        {"inside a full page", "chip=W25Q16;flip=0x080123:0x10", 0x080123, 0x123, 0x10,
         "Failed (@ Page: 2049)\n"},
        {"in the final partial page", "chip=W25Q16;flip=0x0803E0:0x81", 0x0803E0, 0x3E0, 0x81,
         "Failed (@ Page: 2051)\n"},
        {"on an ISSI chip, no protection over it", "chip=IS25LP128;flip=0x400000:0xFF", 0x400000, 0,
         0xFF, "Failed (@ Page: 16384)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(image);
        const RunResult r = run_hsflash({file.path()}, device(c.settings));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ends_with(r.out, c.result)) << r.out;
        char address[16];
        snprintf(address, sizeof address, "0x%06x", c.address);
        EXPECT_EQ(r.err, "hsflash-emu: verification: the first byte that differs is at address " +
                             std::string(address) + " (byte " + std::to_string(c.offset) +
                             " of the image): expected " + hex2(image[c.offset]) + ", read " +
                             hex2(image[c.offset] ^ c.mask) + "\n");
    }
}

TEST_F(OperatorTest, IdentificationFailureShowsAllThreeJedecBytes) {
    struct Case {
        const char* jedec;
        const char* refusal;
        const char* line;
    };
    const Case cases[] = {
        {"EF4099", "Unknown Winbond W25Q Flash Size (0x99)\n",
         "the flash chip answered the JEDEC identification with EF 40 99; 'hsflash-emu --help' "
         "lists the supported parts"},
        // A Macronix part, of the size its ID names.
        {"C22018;size=0x1000000", "Uknown Flash Manufacturer (0xc2)\n",
         "the flash chip answered the JEDEC identification with C2 20 18; 'hsflash-emu --help' "
         "lists the supported parts"},
        {"000000", "Uknown Flash Manufacturer (0x00)\n",
         "the flash chip answered the JEDEC identification with 00 00 00 (is a chip fitted and "
         "powered?); 'hsflash-emu --help' lists the supported parts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        TempFile file(pattern(1000));
        const RunResult r = run_hsflash({file.path()}, device(std::string("jedec=") + c.jedec));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ends_with(r.out, c.refusal)) << r.out;
        EXPECT_EQ(r.err, std::string("hsflash-emu: ") + c.line + "\n");
    }
}

// A first run at page 0 leaves the lower 4 MiB protected; a second run into that area gets
// "Ok" from erase and programming, which the chip ignored, and then a verification failure.
TEST_F(OperatorTest, VerifyFailureUnderBlockProtectionSaysHowToClearIt) {
    struct Case {
        const char* chip;
        const char* status;  // Micron keeps its write-enable latch after a refused write
    };
    for (const Case& c : {Case{"IS25LP128", "0x1C"}, Case{"N25Q128A13", "0x3E"}}) {
        SCOPED_TRACE(c.chip);
        TempFile file(pattern(1000));
        emu::DeviceConfig dev = device(std::string("chip=") + c.chip);
        dev.image_path = file.dir() + "/flash.img";
        // A good run at the default start page leaves the lower part protected.
        ASSERT_EQ(run_hsflash({file.path()}, dev).status, 0);

        const RunResult r = run_hsflash({file.path(), "100"}, dev);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Erasing    :\nOk\nProgramming :\nOk\nVerifying  :\n"),
                  std::string::npos)
            << r.out;
        const std::string hint =
            std::string(
                "hsflash-emu: the flash from 0x000000 to 0x3fffff is write-protected "
                "(status register ") +
            c.status +
            "), so erasing and programming left it unchanged; a run at page offset 0 clears the "
            "protection first, but every good run sets it again, so an image in this area can "
            "only start at page offset 0\n";
        EXPECT_TRUE(ends_with(r.err, hint)) << r.err;
        // The cost is one status read after the failing page read, and nothing else.
        const std::vector<emu::SpiTransaction> spi = emu::spi_transactions();
        ASSERT_GE(spi.size(), 2u);
        EXPECT_EQ(spi[spi.size() - 2].mosi[0], 0x03);
        EXPECT_EQ(spi.back().mosi, (Bytes{0x05, 0x00}));
    }
}

TEST_F(OperatorTest, LongWaitsGetOneLineAfterTenSeconds) {
    struct Case {
        const char* what;
        const char* settings;
        int status;
        std::string err;
        bool fast = false;  // --fast: the silent write is a batch of transfers
    };
    const std::string handshake =
        "hsflash-emu: no answer from the headstage for 10 s: is it powered, and is the bridge's "
        "EEPROM set to 245 FIFO mode (README, Real hardware)? Still waiting\n";
    const Case cases[] = {
        {"short handshake", "chip=W25Q16;ready_delay_ms=9000", 0, ""},
        {"slow handshake", "chip=W25Q16;ready_delay_ms=12000", 0, handshake},
        {"once per wait", "chip=W25Q16;ready_delay_ms=35000", 0, handshake},
        {"handshake reads failing for 10 s", "chip=W25Q16;handshake_read_fails=300", 0,
         "hsflash-emu: no answer from the headstage for 10 s, and the bridge reports I/O errors "
         "(status 4): was it unplugged? Still waiting\n"},
        {"stuck ISSI erase", "chip=IS25LP128;stuck_busy=erase", 1,
         "hsflash-emu: the sector erase at 0x400000 is still busy after 10 s; the program gives up "
         "in about 2990 s more if the chip stays busy\n"},
        {"headstage silent for 15 s", "chip=W25Q16;fault=noreply:20:150", 0,
         "hsflash-emu: the headstage has not answered for 10 s (100 retries of one transfer); "
         "retrying until it does: check the USB cable and the headstage's power\n"},
        {"two silent spells, one line each",
         "chip=W25Q16;fault=noreply:20:120;fault=noreply:146:120", 0,
         "hsflash-emu: the headstage has not answered for 10 s (100 retries of one transfer); "
         "retrying until it does: check the USB cable and the headstage's power\n"
         "hsflash-emu: the headstage has not answered for 10 s (100 retries of one transfer); "
         "retrying until it does: check the USB cable and the headstage's power\n"},
        {"headstage silent on a batch", "chip=W25Q16;fault=noreply:10:150", 0,
         "hsflash-emu: the headstage has not answered for 10 s (100 retries of one batch); "
         "retrying until it does: check the USB cable and the headstage's power\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(pattern(4096));
        std::vector<std::string> args{file.path()};
        if (c.fast)
            args.insert(args.begin(), "--fast");
        const RunResult r = run_hsflash(args, device(c.settings));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
}

// A newline or an escape sequence in a path or a serial must neither split an added line nor
// reach the terminal as a command: each is shown escaped.
TEST_F(OperatorTest, ControlCharactersInPathsAndSerialsAreShownEscaped) {
    TempFile file(pattern(1000));
    const std::string missing = file.dir() + "/new\nline\x1b[2J.bit";
    emu::DeviceConfig unsavable = device("chip=W25Q16");
    unsavable.image_path = file.dir() + "/gone\x01/flash.img";
    // The system's own reason for each path: a missing file here, an invalid name on Windows.
    const auto reason = [](const std::string& path, const char* mode) {
        errno = 0;
        if (FILE* f = fopen(path.c_str(), mode))
            fclose(f);
        return std::string(strerror(errno));
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        emu::DeviceConfig dev;
        std::string err;
    } cases[] = {
        {"bit file",
         {missing},
         device(""),
         "Cannot open file\nhsflash-emu: '" + file.dir() +
             "/new\\nline\\x1b[2J.bit': " + reason(missing, "rb") + "\n"},
        {"serial",
         {"--serial", "HS\n1\x7f", file.path()},
         device(""),
         "hsflash-emu: no bridge \"Morvalentics MCU A\" with serial number HS\\n1\\x7f is "
         "attached; attached: HS000001\n"},
        {"emulator's image",
         {file.path()},
         unsavable,
         "hsflash-emu: cannot open lock file '" + file.dir() +
             "/gone\\x01/flash.img.lock': " + reason(unsavable.image_path + ".lock", "ab") + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_hsflash(c.args, c.dev);
        EXPECT_EQ(r.err, c.err);
    }
}

// The trace is appended to and the image saved over at the close: naming the bit file for
// either would write into the operator's design, and a trace in the image would be lost.
TEST_F(OperatorTest, EmulatorFileThatIsTheBitFileOrTheImageIsRefused) {
    const Bytes image = pattern(1000);
    TempFile file(image);
    const std::string img = file.dir() + "/flash.img";
    struct Case {
        const char* what;
        std::string trace;
        std::string image;
        std::string line;
    };
    const Case cases[] = {
        {"trace is the bit file", file.path(), "",
         "key 'trace' names '" + file.path() +
             "', a file the program reads or writes: the trace would be written into it"},
        {"trace is the bit file by another path", file.dir() + "/./image.bit", img,
         "key 'trace' names '" + file.dir() +
             "/./image.bit', a file the program reads or writes: the trace would be written into "
             "it"},
        {"image is the bit file", "", file.path(),
         "key 'image' names '" + file.path() +
             "', a file the program reads or writes: the image would be saved over it"},
        {"trace is the image", img, img, "keys 'trace' and 'image' name one file, '" + img + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::DeviceConfig dev = device("chip=W25Q16");
        dev.trace_path = c.trace;
        dev.image_path = c.image;
        const RunResult r = run_hsflash({file.path()}, dev);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Can't open FT2232H device! \n");
        EXPECT_EQ(r.err, "hsflash-emu: " + c.line + "\n");
        EXPECT_EQ(read_whole_file(file.path()), image);
        EXPECT_TRUE(read_whole_file(img).empty());
    }
}

// The signal arrives while the headstage works on the transfer named by `trigger`.
struct StopCase {
    const char* what;
    const char* chip;
    int signal;
    bool (*trigger)(const emu::TraceEvent& e);
    const char* line;
    bool fast = false;  // --fast: transfers go out in batches
};

bool configuration(const emu::TraceEvent& e) {
    return e.kind == emu::TraceEvent::Kind::Call && e.name == "FT_SetTimeouts";
}
bool first_poll(const emu::TraceEvent& e) {
    return e.kind == emu::TraceEvent::Kind::Call && e.name == "FT_GetQueueStatus";
}
bool spi_opcode(const emu::TraceEvent& e, uint8_t opcode) {
    return e.kind == emu::TraceEvent::Kind::Spi && !e.data.empty() && e.data[0] == opcode;
}
bool erase_command(const emu::TraceEvent& e) {
    return spi_opcode(e, 0xD8);
}
// The sixth page of the image (0x080500 on the small chips).
bool sixth_page_program(const emu::TraceEvent& e) {
    return spi_opcode(e, 0x02) && e.data[1] == 0x08 && e.data[2] == 0x05;
}
bool first_read(const emu::TraceEvent& e) {
    return spi_opcode(e, 0x03);
}
// With --fast each sector is read before it is erased; verification reads after programming.
bool first_read_after_programming(const emu::TraceEvent& e) {
    const std::vector<emu::TraceEvent>& trace = emu::trace();
    return spi_opcode(e, 0x03) && std::any_of(trace.begin(), trace.end(),
                                              [](const auto& t) { return spi_opcode(t, 0x02); });
}
bool function_register_read(const emu::TraceEvent& e) {
    return spi_opcode(e, 0x48);
}

TEST_F(OperatorTest, StopFinishesTheTransferResetsClosesAndSaysWhatTheFlashHolds) {
    const StopCase cases[] = {
        // The programming command is not sent either.
        {"configuration", "W25Q16", SIGTERM, configuration,
         "interrupted before the flash was written (SIGTERM): the flash was not changed"},
        {"handshake", "W25Q16", SIGINT, first_poll,
         "interrupted before the flash was written (SIGINT): the flash was not changed"},
        {"erase", "W25Q16", SIGTERM, erase_command,
         "interrupted during erasing (SIGTERM): sectors under the image may be erased; run again"},
        {"programming", "W25Q16", SIGINT, sixth_page_program,
         "interrupted during programming (SIGINT): the flash holds part of the image; run again"},
        {"verification", "W25Q16", SIGINT, first_read,
         "interrupted during verification (SIGINT): the image is written but not verified; run "
         "again"},
        {"protection", "IS25LP128", SIGTERM, function_register_read,
         "interrupted while protecting (SIGTERM): the image is written and verified, the lower "
         "part may not be protected; run again"},
        {"programming in batches", "W25Q16", SIGINT, sixth_page_program,
         "interrupted during programming (SIGINT): the flash holds part of the image; run again",
         true},
        {"verification in batches", "W25Q16", SIGTERM, first_read_after_programming,
         "interrupted during verification (SIGTERM): the image is written but not verified; run "
         "again",
         true},
#ifdef SIGHUP
        // The terminal or ssh session went away: stopped as by SIGTERM, status 129.
        {"hang-up", "W25Q16", SIGHUP, sixth_page_program,
         "interrupted during programming (SIGHUP): the flash holds part of the image; run again"},
#endif
    };
    const Bytes image = pattern(4096);
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(image);
        emu::DeviceConfig dev = device(std::string("chip=") + c.chip);
        dev.image_path = file.dir() + "/flash.img";

        size_t traceAtSignal = 0;
        bool raised = false;
        bool duringWrite = false;  // a chip transaction runs inside its FT_Write
        emu::set_observer([&](const emu::TraceEvent& e) {
            if (!raised && c.trigger(e)) {
                raised = true;
                duringWrite = e.kind == emu::TraceEvent::Kind::Spi;
                traceAtSignal = emu::trace().size();
                std::raise(c.signal);
            }
        });
        std::vector<std::string> args{file.path()};
        if (c.fast)
            args.insert(args.begin(), "--fast");
        const RunResult r = run_hsflash(args, dev);
        emu::set_observer({});
        ASSERT_TRUE(raised);

        EXPECT_EQ(r.status, 128 + c.signal);
        EXPECT_EQ(r.err, std::string("hsflash-emu: ") + c.line + "\n");
        // The write in flight (its frames, a whole batch with --fast) completes; none follows.
        const std::vector<emu::TraceEvent>& trace = emu::trace();
        const auto writesAfter =
            std::count_if(trace.begin() + static_cast<std::ptrdiff_t>(traceAtSignal), trace.end(),
                          [](const emu::TraceEvent& e) {
                              return e.kind == emu::TraceEvent::Kind::Call && e.name == "FT_Write";
                          });
        EXPECT_EQ(writesAfter, duringWrite ? 1 : 0) << "no flash command after it";
        const std::vector<std::string> calls = call_names();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                  (std::vector<std::string>{"FT_SetBitMode(0)", "FT_Close"}));
        // The saved image is the chip as the run left it.
        const Bytes saved = read_whole_file(dev.image_path);
        const std::vector<uint8_t>& memory = emu::chip().memory();
        ASSERT_GE(saved.size(), memory.size());
        EXPECT_TRUE(std::equal(memory.begin(), memory.end(), saved.begin()));
    }
}

// The emulator saves its image at the close: when it cannot, the flashed and verified contents
// do not persist, and the run must not report success.
TEST_F(OperatorTest, ImageThatCannotBeSavedFailsTheRun) {
    TempFile file(pattern(1000));
    emu::DeviceConfig dev = device("chip=W25Q16");
    dev.image_path = file.dir() + "/flash.img";
    bool blocked = false;
    emu::set_observer([&](const emu::TraceEvent& e) {
        // A folder where the saved image is to go: the rename over it fails.
        if (!blocked && first_read(e))
            blocked = std::filesystem::create_directory(dev.image_path);
    });
    const RunResult r = run_hsflash({file.path()}, dev);
    emu::set_observer({});
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(ends_with(r.out, "Pass\n")) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("hsflash-emu: cannot save image '" + dev.image_path + "': "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ends_with(r.err,
                          "hsflash-emu: closing the bridge failed (FT_Close returned 4), so the "
                          "run fails\n"))
        << r.err;
}

TEST_F(OperatorTest, StoppedProgrammingLeavesThePagesWrittenSoFarInTheImageFile) {
    const Bytes image = pattern(4096);
    TempFile file(image);
    emu::DeviceConfig dev = device("chip=W25Q16");
    dev.image_path = file.dir() + "/flash.img";
    bool raised = false;
    emu::set_observer([&](const emu::TraceEvent& e) {
        if (!raised && sixth_page_program(e)) {
            raised = true;
            std::raise(SIGINT);
        }
    });
    const RunResult r = run_hsflash({file.path()}, dev);
    emu::set_observer({});
    ASSERT_EQ(r.status, 130);

    // A later run sees what hardware would: six pages of the image, the rest still erased.
    const Bytes saved = read_whole_file(dev.image_path);
    ASSERT_GE(saved.size(), 0x080000u + image.size());
    const auto base = saved.begin() + 0x080000;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 6 * 256, base));
    EXPECT_TRUE(
        std::all_of(base + 6 * 256, base + image.size(), [](uint8_t b) { return b == 0xFF; }));
    // The row of dots is closed; no result follows it.
    EXPECT_TRUE(ends_with(r.out, "Programming :\n.\n")) << r.out;
}

// Windows has no death by signal: its C runtime's default for SIGINT is an exit with status 3.
#ifndef _WIN32
// A script's background job starts with SIGINT ignored, nohup's with SIGHUP: such a signal
// neither stops the run nor is caught afterwards.
TEST_F(OperatorTest, SignalTheCallerIgnoresStaysIgnored) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempFile file(pattern(4096));
        struct sigaction ignore {};
        struct sigaction before {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(signal, &ignore, &before), 0);
        bool raised = false;
        emu::set_observer([&](const emu::TraceEvent& e) {
            if (!raised && sixth_page_program(e)) {
                raised = true;
                std::raise(signal);
            }
        });
        const RunResult r = run_hsflash({file.path()}, device("chip=W25Q16"));
        emu::set_observer({});
        struct sigaction after {};
        sigaction(signal, &before, &after);
        ASSERT_TRUE(raised);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ends_with(r.out, "Pass\n")) << r.out;
        EXPECT_EQ(after.sa_handler, SIG_IGN);
    }
}

// `hsflash-emu design.bit | head -c 200`: the reader goes away early. The run goes on to the
// verified flash and its status; the console writes fail quietly. In a child of its own, since
// the failure would be a death by SIGPIPE.
TEST_F(OperatorTest, ClosedStandardOutputDoesNotStopTheRun) {
    const Bytes image = pattern(4096);
    TempFile file(image);
    emu::DeviceConfig dev = device("chip=W25Q16");
    dev.image_path = file.dir() + "/flash.img";
    const auto runIntoClosedPipe = [&] {
        int ends[2];
        if (pipe(ends) != 0)
            std::_Exit(90);
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        emu::configure(dev);
        std::string exe = "hsflash-emu";
        std::string path = file.path();
        char* argv[] = {exe.data(), path.data(), nullptr};
        std::_Exit(hsflash_main(2, argv));
    };
    EXPECT_EXIT(runIntoClosedPipe(), ::testing::ExitedWithCode(0), "");
    const Bytes saved = read_whole_file(dev.image_path);
    ASSERT_GE(saved.size(), 0x080000u + image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), saved.begin() + 0x080000));
}

TEST_F(OperatorTest, SecondSignalEndsTheProgramAtOnce) {
    EXPECT_EXIT(
        {
            TempFile file(pattern(1000));
            int raised = 0;
            emu::set_observer([&](const emu::TraceEvent& e) {
                if (raised < 2 && erase_command(e)) {
                    ++raised;
                    std::raise(SIGINT);
                    std::raise(SIGINT);
                }
            });
            run_hsflash({file.path()}, device("chip=W25Q16"));
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}
#endif

namespace help {

std::string hex(uint8_t b) {
    char text[4];
    snprintf(text, sizeof text, "%02X", b);
    return text;
}

TEST(HelpTest, FullHelpFollowsTheUsageLineAndNamesEveryModelledPart) {
    const RunResult r = run_hsflash({"--help"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(emu::calls().empty()) << "help opens nothing";
    for (const char* section :
         {"\nArguments:\n", "\nOptions:\n", "\nExit status:\n", "\nSupported flash parts",
          "\nEnvironment:\n  HSFLASH_EMU", "README.md", "page 2048 (0x080000)",
          "page 16384 (0x400000)", "--version", "130", "143"}) {
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
    }
    // The list comes from the identification table: every part the emulator models is in it,
    // as "<manufacturer> <memory type(s)> <capacity code>   <size>".
    for (const emu::PartInfo& part : emu::part_catalogue()) {
        SCOPED_TRACE(part.name);
        const uint32_t mib = part.size_bytes >> 20;
        const std::string size =
            mib > 0 ? std::to_string(mib) + " MiB" : std::to_string(part.size_bytes >> 10) + " KiB";
        bool listed = false;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find(" " + hex(part.jedec[0]) + " ");
            if (at == std::string::npos)
                continue;
            const std::string rest = line.substr(at + 4);
            const bool type = rest.find(hex(part.jedec[1])) == 0 || rest.find("any") == 0 ||
                              rest.find("|" + hex(part.jedec[1])) != std::string::npos;
            listed = listed || (type && rest.find(" " + hex(part.jedec[2]) + "   " + size) !=
                                            std::string::npos);
        }
        EXPECT_TRUE(listed) << r.out;
    }
}

TEST(HelpTest, VersionIsTheExecutablesNameAndTheProjectVersion) {
    const RunResult in = run_hsflash({"--version"});
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.out, std::string("hsflash-emu ") + HSFLASH_VERSION + "\n");
    EXPECT_EQ(in.err, "");
    // The real executable, started by its full path, names itself by its basename; --help wins.
    const RunResult exe =
        hsflash_test::run_executable(hsflash_test::hsflash_emu_path(), {"--version"});
    EXPECT_EQ(exe.status, 0);
    EXPECT_EQ(exe.out, std::string("hsflash-emu ") + HSFLASH_VERSION + "\n");
    const RunResult both = run_hsflash({"--version", "--help"});
    EXPECT_EQ(both.out.substr(0, 40), "Usage: program <bit file> [page offset]\n");
}

}  // namespace help

}  // namespace
