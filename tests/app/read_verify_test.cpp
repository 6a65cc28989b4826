// SPDX-License-Identifier: MIT
// --read and --verify-only, whole runs of hsflash_main against the emulator: what reaches the
// file and the console, and that nothing but reads ever reaches the chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "platform/emu/flash_chip.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::read_whole_file;
using hsflash_test::run_hsflash;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

constexpr size_t kAddressLimit = size_t{1} << 24;

const char kHandshake[] =
    "Sending headstage programming command... \n"
    "\n"
    "Waiting for headstage...\n"
    "Headstage detected\n";

// JEDEC identification, status read, Read: nothing else may reach the chip in these modes.
const std::set<uint8_t> kReadClass = {0x9F, 0x05, 0x03};

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> folder_listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The opcodes of every chip transaction of a run, as the run goes (the trace itself keeps
// nothing, so a whole-chip read needs no memory for it).
class OpcodeRecorder {
  public:
    OpcodeRecorder() {
        emu::set_observer([this](const emu::TraceEvent& e) {
            if (e.kind == emu::TraceEvent::Kind::Spi && !e.data.empty()) {
                opcodes_.insert(e.data[0]);
                if (e.data[0] == 0x03)
                    ++reads_;
            }
        });
    }
    ~OpcodeRecorder() { emu::set_observer({}); }
    OpcodeRecorder(const OpcodeRecorder&) = delete;
    OpcodeRecorder& operator=(const OpcodeRecorder&) = delete;

    // The opcodes seen that are not reads.
    std::set<uint8_t> writes() const {
        std::set<uint8_t> out;
        std::set_difference(opcodes_.begin(), opcodes_.end(), kReadClass.begin(), kReadClass.end(),
                            std::inserter(out, out.begin()));
        return out;
    }
    size_t reads() const { return reads_; }

  private:
    std::set<uint8_t> opcodes_;
    size_t reads_ = 0;
};

// The emulator configured with `part`, its flash holding `contents`; the run that follows
// finds it so (run_hsflash_as_is).
void device_holding(const std::string& part, const Bytes& contents,
                    const emu::ChipFaults& faults = {}) {
    emu::DeviceConfig dev;
    dev.part = part;
    dev.trace_keep = 0;
    dev.chip_faults = faults;
    emu::configure(dev);
    emu::chip().write_contents(0, contents.data(), contents.size());
}

class ReadVerifyTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReadVerifyTest, ReadOfEveryPartIsTheWholeFlashAndSendsOnlyReads) {
    const bool fast = GetParam();
    for (const emu::PartInfo& part : emu::part_catalogue()) {
        SCOPED_TRACE(part.name);
        TempFile folder(Bytes{}, "unused");
        const Bytes contents = pattern(part.size_bytes, static_cast<uint8_t>(part.jedec[2]));
        device_holding(part.name, contents);
        const std::string out = folder.dir() + "/read.bin";
        std::vector<std::string> args{"--read", out};
        if (fast)
            args.insert(args.begin(), "--fast");

        OpcodeRecorder opcodes;
        const RunResult r = hsflash_test::run_hsflash_as_is(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Past 16 MiB the reads go through the extended address register, whose write changes
        // neither the array nor a non-volatile bit, and which is back at 0 when the run ends.
        const bool upper = part.size_bytes > kAddressLimit;
        const std::set<uint8_t> segmentSwitch{0x06, 0xC5, 0xC8};
        EXPECT_EQ(opcodes.writes(), upper ? segmentSwitch : std::set<uint8_t>{});
        EXPECT_EQ(emu::chip().extended_address(), 0);
        EXPECT_EQ(emu::chip().status() & 0x02, 0) << "write enable latch left clear";
        const size_t length = part.size_bytes;
        const Bytes got = read_whole_file(out);
        ASSERT_EQ(got.size(), length);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), contents.begin()));
        EXPECT_EQ(folder_listing(folder.dir()), (std::vector<std::string>{"read.bin", "unused"}));
        const std::string heading = "\nReading " + std::to_string(length) +
                                    " bytes from flash address 0x000000.\nReading    :\n";
        EXPECT_NE(r.out.find(heading), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 3), "Ok\n");
    }
}

TEST_P(ReadVerifyTest, VerifyOnlyPassesOnTheImageAndNamesTheFirstDifferenceOtherwise) {
    const bool fast = GetParam();
    const Bytes bits = pattern(70000, 9);
    TempFile file(bits);
    // The flash as a run leaves it: the image at 0x080000, its last page padded with zeros.
    Bytes contents(2u << 20, 0xFF);
    std::copy(bits.begin(), bits.end(), contents.begin() + 0x080000);
    std::fill(contents.begin() + 0x080000 + 70000, contents.begin() + 0x080000 + 70144, 0);
    std::vector<std::string> args{"--verify-only", file.path()};
    if (fast)
        args.insert(args.begin(), "--fast");

    struct Case {
        const char* what;
        size_t flip;  // the byte that reads back wrong; 0: none
        int status;
        std::string tail;  // the end of standard output
        std::string err;
    };
    const Case cases[] = {
        {"matching flash", 0, 0, "Verifying  :\n..Pass\n", ""},
        {"one byte differs", 0x080123, 1,
         "Verifying  :\n.Error in Verify: first byte of data [0x" +
             std::string(1, "0123456789ABCDEF"[bits[256] >> 4]) +
             std::string(1, "0123456789ABCDEF"[bits[256] & 15]) + "] ..\nFailed (@ Page: 2049)\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::ChipFaults faults;
        if (c.flip != 0)
            faults.read_flips.push_back({static_cast<uint32_t>(c.flip), 0x10});
        device_holding("W25Q16", contents, faults);
        OpcodeRecorder opcodes;
        const RunResult r = hsflash_test::run_hsflash_as_is(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(opcodes.writes(), std::set<uint8_t>{});
        EXPECT_EQ(r.out, std::string(kHandshake) + "\nVerifying External Flash Memory against \"" +
                             file.path() +
                             "\".\nFound Winbond Flash (Pages=8192, Page Size=256 bytes, "
                             "16777216 bits).\n\nVerifying bitfile at flash address 0x080000.\n" +
                             c.tail);
        if (c.flip != 0) {
            char expected[200];
            snprintf(expected, sizeof expected,
                     "hsflash-emu: verification: the first byte that differs is at address "
                     "0x080123 (byte 291 of the image): expected 0x%02X, read 0x%02X\n",
                     bits[291], bits[291] ^ 0x10);
            EXPECT_EQ(r.err, expected);
        } else {
            EXPECT_EQ(r.err, "");
        }
        // The flash is as it was.
        EXPECT_TRUE(std::equal(contents.begin(), contents.end(), emu::chip().memory().begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadVerifyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fast" : "Normal"; });

// A protected family at page offset 0, where a run would clear the protection first: the
// verification alone leaves the registers alone too.
TEST(VerifyOnly, ProtectedChipAtPageZeroIsNeitherUnprotectedNorProtected) {
    const Bytes bits = pattern(5000, 4);
    TempFile file(bits);
    emu::DeviceConfig dev;
    dev.part = "N25Q128A13";
    dev.image_path = file.dir() + "/flash.img";
    // A normal run leaves the image there and the lower part protected.
    ASSERT_EQ(run_hsflash({file.path(), "0"}, dev).status, 0);
    const uint8_t status = emu::chip().nv_state().status;
    ASSERT_NE(status, 0);

    OpcodeRecorder opcodes;
    const RunResult r = run_hsflash({"--verify-only", file.path(), "0"}, dev);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(opcodes.writes(), std::set<uint8_t>{});
    EXPECT_EQ(r.out.find("protect"), std::string::npos) << r.out;
    EXPECT_EQ(emu::chip().nv_state().status, status);
}

TEST(VerifyOnly, SameChecksAsARunBeforeTheFlashIsRead) {
    TempFile file(pattern(3000));
    struct Case {
        std::vector<std::string> args;
        const char* chip;
        std::string outTail;
    };
    const Case cases[] = {
        // The default start page is the end of this chip: the fit check's line.
        {{"--verify-only", file.path()}, "W25X40", "Bit file does not fit into Flash memory.\n"},
        {{"--verify-only", file.path(), "8192"},
         "W25Q16",
         "Bit file does not fit into Flash memory.\n"},
        {{"--verify-only", file.path() + ".missing"}, "W25Q16", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        emu::DeviceConfig dev;
        dev.part = c.chip;
        OpcodeRecorder opcodes;
        const RunResult r = run_hsflash(c.args, dev);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(opcodes.reads(), 0u);
        EXPECT_EQ(opcodes.writes(), std::set<uint8_t>{});
        EXPECT_TRUE(r.out.size() >= c.outTail.size() &&
                    r.out.compare(r.out.size() - c.outTail.size(), c.outTail.size(), c.outTail) ==
                        0)
            << r.out;
    }
}

TEST(Read, RangeBeyondTheFlashIsRefusedBeforeAnyReadAndLeavesNoFile) {
    struct Case {
        const char* chip;
        std::vector<std::string> range;  // page offset and --length
        int status;
        std::string err;
        size_t bytes;  // read when it goes ahead
    };
    const Case cases[] = {
        {"W25Q16", {"8191", "--length", "256"}, 0, "", 256},
        {"W25Q16",
         {"8191", "--length", "257"},
         1,
         "hsflash-emu: 257 bytes from address 0x1fff00 reach beyond the flash: the chip holds "
         "2097152 bytes; at most 256 bytes can be read from there\n",
         0},
        {"W25Q16",
         {"8192"},
         1,
         "hsflash-emu: page offset 8192 is beyond the flash: the chip holds 2097152 bytes, pages "
         "0 to 8191\n",
         0},
        {"W25Q16",
         {"99999999999999999999999"},
         1,
         "hsflash-emu: page offset 99999999999999999999999 is beyond the flash: the chip holds "
         "2097152 bytes, pages 0 to 8191\n",
         0},
        {"W25Q16", {"100", "--length", "1000"}, 0, "", 1000},
        {"W25Q16",
         {"0", "--length", "99999999999999999999999"},
         1,
         "hsflash-emu: 99999999999999999999999 bytes from address 0x000000 reach beyond the "
         "flash: the chip holds 2097152 bytes; at most 2097152 bytes can be read from there\n",
         0},
        // The 32 MiB part: the whole chip.
        {"N25Q256A13",
         {"131071", "--length", "257"},
         1,
         "hsflash-emu: 257 bytes from address 0x1ffff00 reach beyond the flash: the chip holds "
         "33554432 bytes; at most 256 bytes can be read from there\n",
         0},
        {"N25Q256A13",
         {"131072", "--length", "1"},
         1,
         "hsflash-emu: page offset 131072 is beyond the flash: the chip holds 33554432 bytes, "
         "pages 0 to 131071\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + testing::PrintToString(c.range));
        TempFile folder(Bytes{}, "unused");
        const std::string out = folder.dir() + "/read.bin";
        std::vector<std::string> args{"--read", out};
        args.insert(args.end(), c.range.begin(), c.range.end());
        emu::DeviceConfig dev;
        dev.part = c.chip;
        OpcodeRecorder opcodes;
        const RunResult r = run_hsflash(args, dev);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(opcodes.writes(), std::set<uint8_t>{});
        if (c.status == 0) {
            const Bytes got = read_whole_file(out);
            EXPECT_EQ(got, Bytes(c.bytes, 0xFF));
        } else {
            EXPECT_EQ(opcodes.reads(), 0u);
            EXPECT_EQ(folder_listing(folder.dir()), std::vector<std::string>{"unused"});
        }
    }
}

TEST(Read, StoppedReadLeavesNoFileAndAnOlderFileUnderTheNameAsItWas) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an older file" : "new file");
        TempFile folder(Bytes{}, "unused");
        const std::string out = folder.dir() + "/read.bin";
        const Bytes older = pattern(100, 3);
        if (existing)
            write_file(out, older);
        emu::DeviceConfig dev;
        dev.part = "W25Q16";
        int reads = 0;
        emu::set_observer([&](const emu::TraceEvent& e) {
            if (e.kind == emu::TraceEvent::Kind::Spi && e.data[0] == 0x03 && ++reads == 5)
                std::raise(SIGINT);
        });
        const RunResult r = run_hsflash({"--read", out}, dev);
        emu::set_observer({});
        EXPECT_EQ(r.status, 130);
        EXPECT_EQ(r.err,
                  "hsflash-emu: interrupted during the read (SIGINT): the flash was not changed "
                  "and no file was written\n");
        EXPECT_EQ(reads, 5) << "no read after the stop";
        EXPECT_EQ(folder_listing(folder.dir()),
                  existing ? (std::vector<std::string>{"read.bin", "unused"})
                           : (std::vector<std::string>{"unused"}));
        if (existing) {
            EXPECT_EQ(read_whole_file(out), older);
        }
        EXPECT_EQ(emu::calls().back().name, "FT_Close");
    }
}

// Windows has no death by signal: its C runtime's default for SIGINT is an exit with status 3.
#ifndef _WIN32
TEST(Read, SecondSignalEndsTheProgramAtOnceAndLeavesNoTemporary) {
    TempFile folder(Bytes{}, "unused");
    const std::string out = folder.dir() + "/read.bin";
    EXPECT_EXIT(
        {
            emu::DeviceConfig dev;
            dev.part = "W25Q16";
            int reads = 0;
            emu::set_observer([&](const emu::TraceEvent& e) {
                if (e.kind == emu::TraceEvent::Kind::Spi && e.data[0] == 0x03 && ++reads == 5) {
                    std::raise(SIGINT);
                    std::raise(SIGINT);
                }
            });
            run_hsflash({"--read", out}, dev);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
    EXPECT_EQ(folder_listing(folder.dir()), std::vector<std::string>{"unused"});
}
#endif

TEST(Read, FileThatCannotBeWrittenIsRefusedBeforeTheBridgeIsOpened) {
    TempFile folder(Bytes{}, "unused");
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {folder.dir() + "/missing/read.bin", "hsflash-emu: cannot write '" + folder.dir() +
                                                 "/missing/read.bin': No such file or "
                                                 "directory\n"},
        {folder.dir(), "hsflash-emu: cannot write '" + folder.dir() + "': it is a folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult r = run_hsflash({"--read", c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(emu::calls().empty());
    }
}

TEST(Read, ReplyThatDoesNotArriveWholeFailsTheReadAndLeavesNoFile) {
    TempFile folder(Bytes{}, "unused");
    const std::string out = folder.dir() + "/read.bin";
    std::string error;
    // Write 1 is the identification, 2 the status read, 3 and on the pages.
    const std::optional<emu::DeviceConfig> dev =
        emu::parse_config("chip=W25Q16;fault=shortreply:5:100", &error);
    ASSERT_TRUE(dev.has_value()) << error;
    const RunResult r = run_hsflash({"--read", out, "--length", "4096"}, *dev);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Reading    :\n.Not all bytes received!\nFailed (@ Page: 2)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("hsflash-emu: reading: the reply for the page at 0x000200 did not "
                         "arrive whole\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(folder_listing(folder.dir()), std::vector<std::string>{"unused"});
}

}  // namespace
