// SPDX-License-Identifier: MIT
// Whole runs through the real entry path against the emulated headstage: what the operator
// reads, where the image lands, what is left around it, and the protection left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

constexpr uint32_t kPage = 256;
constexpr uint32_t kSector = 65536;

std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    for (const emu::TraceEvent& event : emu::trace()) {
        if (event.kind == emu::TraceEvent::Kind::Call && event.name == "FT_Write" &&
            event.data.size() >= 4 && event.data[0] == 0x59)
            out.emplace_back(event.data.begin() + 4, event.data.end());
    }
    return out;
}

bool sent_any(uint8_t opcode, std::optional<uint8_t> second = std::nullopt) {
    for (const Bytes& f : frames()) {
        if (f[0] == opcode && (!second || (f.size() > 1 && f[1] == *second)))
            return true;
    }
    return false;
}

struct Outcome {
    RunResult result;
    Bytes background;  // the flash before the run
};

// Configures `part`, fills its flash with `background` (nullopt: erased), then runs the
// program on a bit file holding `image`.
Outcome run_on(const std::string& part, const Bytes& image, const std::vector<std::string>& offset,
               bool filled = false, std::optional<uint8_t> status = std::nullopt) {
    emu::DeviceConfig config;
    config.part = part;
    emu::configure(config);
    Outcome run;
    auto& memory = emu::chip().memory();
    if (filled) {
        run.background = pattern(memory.size(), 0x3B);
        std::copy(run.background.begin(), run.background.end(), memory.begin());
    } else {
        run.background = memory;
    }
    if (status)
        emu::chip().force_status(*status);
    TempFile file(image);
    std::vector<std::string> args = {file.path()};
    args.insert(args.end(), offset.begin(), offset.end());
    run.result = hsflash_test::run_hsflash_as_is(args);
    return run;
}

std::string account(const std::string& path, const std::string& found, const std::string& rest) {
    return "Sending headstage programming command... \n\nWaiting for headstage...\n"
           "Headstage detected\n\nProgramming External Flash Memory with \"" +
           path + "\".\n" + found + rest;
}

TEST(ProgrammingRun, ConsoleAccountOfASuccessfulRun) {
    struct Case {
        const char* part;
        const char* found;
    };
    const Case cases[] = {
        {"IS25LP128", "Found ISSI Flash (Pages=65536, Page Size=256 bytes, 134217728 bits).\n"},
        {"N25Q128A13",
         "Found Numonyx/Micron Flash (Pages=65536, Page Size=256 bytes, 134217728 bits).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        emu::DeviceConfig config;
        config.part = c.part;
        TempFile file(pattern(70000));
        const RunResult r = hsflash_test::run_hsflash({file.path()}, config);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, account(file.path(), c.found,
                                 "\nWriting bitfile to flash address 0x400000.\n"
                                 "Erasing    :\n..Ok\n"
                                 "Programming :\n..Ok\n"
                                 "Verifying  :\n..Pass\n"
                                 "Protecting lower part of the flash.\n"));
        EXPECT_EQ(frames().front(), Bytes({0x66})) << "reset enable first, alone";
    }
}

TEST(ProgrammingRun, DefaultStartPageFollowsTheChipSize) {
    struct Case {
        const char* part;
        uint32_t size;
        int status;
        const char* tail;  // what follows the identification line
    };
    const Case cases[] = {
        {"W25X40", 1, 1, "Bit file does not fit into Flash memory.\n"},
        {"SST25VF080B", 1000, 0, "\nWriting bitfile to flash address 0x080000.\n"},
        {"W25Q16", 1000, 0, "\nWriting bitfile to flash address 0x080000.\n"},
        {"N25Q032A13", 1, 1, "Bit file does not fit into Flash memory.\n"},
        {"IS25LP064", 1000, 0, "\nWriting bitfile to flash address 0x400000.\n"},
        {"N25Q128A13", 1000, 0, "\nWriting bitfile to flash address 0x400000.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " size " + std::to_string(c.size));
        const Outcome run = run_on(c.part, pattern(c.size), {});
        EXPECT_EQ(run.result.status, c.status);
        const std::string& out = run.result.out;
        const size_t found = out.find("Found ");
        ASSERT_NE(found, std::string::npos);
        const size_t after = out.find('\n', found) + 1;
        EXPECT_EQ(out.substr(after, std::string(c.tail).size()), c.tail);
        if (c.status == 1) {
            EXPECT_EQ(out.substr(after), c.tail) << "nothing after the fit message";
            EXPECT_EQ(frames(), std::vector<Bytes>({{0x66}, {0x9F, 0, 0, 0, 0}, {0x05, 0x00}}));
        }
    }
}

TEST(ProgrammingRun, PageOffsetIsDigitsOnlyAndTooLargeNumbersFailTheFit) {
    struct Case {
        const char* text;
        const char* line;  // nullptr: refused by the fit check
    };
    const Case cases[] = {
        {"0", "0x000000"},
        {"012", "0x000c00"},
        {"4096", "0x100000"},
        {"16384", "0x400000"},
        {"65536", nullptr},  // the image would pass the end of the flash
        {"2147483647", nullptr},
        {"2147483648", nullptr},
        {"4294967296", nullptr},  // wraps to 0 in 32 bits
        {"4294967308", nullptr},  // wraps to 12 in 32 bits
        {"99999999999999999999999", nullptr},
    };
    const Bytes image = pattern(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const Outcome run = run_on("N25Q128A13", image, {c.text});
        const std::string& out = run.result.out;
        if (c.line == nullptr) {
            EXPECT_EQ(run.result.status, 1);
            EXPECT_NE(out.find("bits).\nBit file does not fit into Flash memory.\n"),
                      std::string::npos)
                << out;
            EXPECT_FALSE(sent_any(0xD8) || sent_any(0x02)) << "the chip is untouched";
            continue;
        }
        EXPECT_EQ(run.result.status, 0) << out;
        const std::string line =
            std::string("\nWriting bitfile to flash address ") + c.line + ".\n";
        EXPECT_NE(out.find("bits).\n" + line), std::string::npos) << out;
        const uint32_t address = static_cast<uint32_t>(std::stoul(c.line, nullptr, 16));
        EXPECT_TRUE(std::equal(image.begin(), image.end(), emu::chip().memory().begin() + address));
    }
}

TEST(ProgrammingRun, FitBoundaryIsTheLastByteOfTheAddressableFlash) {
    struct Case {
        const char* part;
        const char* offset;
        uint32_t size;
        int status;
    };
    const Case cases[] = {
        {"W25Q16", "8191", 256, 0},
        {"W25Q16", "8191", 257, 1},
        {"W25Q16", "8192", 1, 1},
        // 32 MiB: the whole chip, across the 16 MiB line and up to its last byte.
        {"N25Q256A13", "131071", 256, 0},
        {"N25Q256A13", "131071", 257, 1},
        {"N25Q256A13", "131072", 1, 1},
        {"N25Q256A13", "65535", 257, 0},
        {"N25Q256A13", "100000", 1000, 0},
        {"N25Q256A13", "65280", kSector, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " at " + c.offset + " size " + std::to_string(c.size));
        const Bytes image = pattern(c.size);
        const Outcome run = run_on(c.part, image, {c.offset});
        EXPECT_EQ(run.result.status, c.status) << run.result.out;
        const bool refused =
            run.result.out.find("Bit file does not fit into Flash memory.\n") != std::string::npos;
        EXPECT_EQ(refused, c.status == 1);
        if (refused) {
            EXPECT_EQ(frames(), std::vector<Bytes>({{0x66}, {0x9F, 0, 0, 0, 0}, {0x05, 0x00}}))
                << "nothing is sent after the refusal";
        }
        if (c.status == 0) {
            const uint32_t address = static_cast<uint32_t>(std::stoul(c.offset)) * kPage;
            EXPECT_TRUE(
                std::equal(image.begin(), image.end(), emu::chip().memory().begin() + address));
        }
    }
}

// Sectors whose first page lies under the image; everything else must be as before.
void expect_image_and_surroundings(const Outcome& run, const Bytes& image, uint32_t startPage,
                                   uint8_t padding) {
    const auto& memory = emu::chip().memory();
    const uint64_t begin = uint64_t{startPage} * kPage;
    const uint64_t end = begin + image.size();
    const uint64_t paddedEnd = (end + kPage - 1) / kPage * kPage;
    uint64_t mismatches = 0;
    for (uint64_t a = 0; a < memory.size(); ++a) {
        const uint64_t sector = a / kSector * kSector;
        const bool erased = sector >= begin && sector < paddedEnd;
        uint8_t want = run.background[a];
        if (a >= begin && a < end) {
            want = image[a - begin];
        } else if (a >= end && a < paddedEnd) {
            want = padding;
        } else if (erased) {
            want = 0xFF;
        }
        if (memory[a] != want && mismatches++ < 5) {
            ADD_FAILURE() << "byte 0x" << std::hex << a << " is 0x" << int{memory[a]}
                          << ", expected 0x" << int{want};
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(ProgrammingRun, ImageLandsAtTheStartPageAndNothingElseChanges) {
    struct Case {
        const char* part;
        const char* offset;  // nullptr: the default
        uint32_t startPage;
        uint8_t padding;  // behind the image in its last page
    };
    const Case cases[] = {
        {"IS25LP128", nullptr, 16384, 0x00},
        {"IS25LP128", "0", 0, 0x00},
        {"N25Q128A13", nullptr, 16384, 0x00},
        {"N25Q128A13", "256", 256, 0x00},
        {"N25Q128A13", "0", 0, 0x00},
        {"SST25VF016B", nullptr, 2048, 0xFF},
        {"SST25VF016B", "0", 0, 0xFF},
        {"W25Q16", nullptr, 2048, 0x00},
        {"W25Q16", "0", 0, 0x00},
    };
    const Bytes image = pattern(70001, 0x91);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " at " + (c.offset ? c.offset : "default"));
        std::vector<std::string> offset;
        if (c.offset)
            offset.push_back(c.offset);
        const Outcome run = run_on(c.part, image, offset, true);
        ASSERT_EQ(run.result.status, 0) << run.result.out;
        expect_image_and_surroundings(run, image, c.startPage, c.padding);

        const uint8_t status = emu::chip().status();
        const std::string part = c.part;
        if (part == "IS25LP128") {
            EXPECT_EQ(status & 0x3C, 0x1C);
            EXPECT_EQ(emu::chip().function_register() & 0x02, 0x02);
        } else if (part == "N25Q128A13") {
            EXPECT_EQ(status & 0x7C, 0x3C);
        } else {
            EXPECT_EQ(status & 0x1C, 0x00);
            EXPECT_FALSE(sent_any(0x48) || sent_any(0x42)) << "no protection step";
            const bool sst = part == "SST25VF016B";
            EXPECT_EQ(sent_any(0x01), sst) << "only the SST unlock writes the status";
            EXPECT_FALSE(sent_any(0x01, 0x3C) || sent_any(0x01, 0x1C));
        }
        EXPECT_EQ(run.result.out.find("Unprotecting"), std::string::npos)
            << "the chip started unprotected";
    }
}

TEST(ProgrammingRun, ProtectedMicronIsUnprotectedForPageZeroAndProtectedAgain) {
    const Bytes image = pattern(1000);
    const Outcome run = run_on("N25Q128A13", image, {"0"}, false, 0x3C);
    EXPECT_EQ(run.result.status, 0);
    const std::string& out = run.result.out;
    EXPECT_NE(out.find("bits).\nUnprotecting lower part of the flash.\n\n"
                       "Writing bitfile to flash address 0x000000.\nErasing    :\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("Pass\nProtecting lower part of the flash.\n")) << out;
    EXPECT_EQ(emu::chip().status() & 0x7C, 0x3C);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), emu::chip().memory().begin()));
}

TEST(ProgrammingRun, AlreadyProtectedMicronAtTheDefaultOffsetIsLeftAsItIs) {
    // 0x3C protects the lower 4 MiB; the default start page lies just above them.
    const Bytes image = pattern(1000);
    const Outcome run = run_on("N25Q128A13", image, {}, false, 0x3C);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out.find("Unprotecting"), std::string::npos);
    EXPECT_TRUE(run.result.out.ends_with("Verifying  :\n.Pass\n")) << run.result.out;
    EXPECT_FALSE(sent_any(0x01)) << "no status write at all";
    EXPECT_EQ(emu::chip().status() & 0x7C, 0x3C);
}

TEST(ProgrammingRun, VerificationFailureEndsTheRunWithoutProtection) {
    emu::DeviceConfig config;
    config.part = "IS25LP128";
    config.chip_faults.read_flips = {{0x400000 + 300, 0x10}};
    TempFile file(pattern(70000));
    const RunResult r = hsflash_test::run_hsflash({file.path()}, config);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Verifying  :\n.Error in Verify: first byte of data [0x" +
                                [] {
                                    char h[3];
                                    snprintf(h, sizeof h, "%02X", pattern(70000)[256]);
                                    return std::string(h);
                                }() +
                                "] ..\nFailed (@ Page: 16385)\n"))
        << r.out;
    EXPECT_FALSE(sent_any(0x48));
    EXPECT_FALSE(sent_any(0x01));
}

// A protected Micron part at page 0: the protection is cleared before the erase, so whatever
// stops the sequence later leaves it cleared, and nothing after the failing step is sent.
TEST(ProgrammingRun, EachFailingStepEndsTheSequenceThere) {
    struct Case {
        const char* what;
        const char* tail;  // the run's last lines
        std::vector<uint8_t> unsent;
        uint8_t protectionLeft;  // status & 0x7C after the run
    };
    const char* const kBusy =
        "Error: SPI Status Register [0x3D] mismatch (Wrong device or device not ready)..\n";
    const Case cases[] = {
        {"identification", "\".\nUknown Flash Manufacturer (0x12)\n", {0x05, 0x06}, 0x3C},
        {"ready check", kBusy, {0x06}, 0x3C},
        {"erase", "Erasing    :\n.Failed Erasing Flash.\n", {0x02, 0x03}, 0x00},
        {"programming", "Programming :\n.Failed (@ Page: 0)\n", {0x03}, 0x00},
    };
    const Bytes image = pattern(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        emu::DeviceConfig config;
        config.part = "N25Q128A13";
        if (what == "identification")
            config.custom_jedec = std::array<uint8_t, 3>{0x12, 0x34, 0x56};
        config.chip_faults.stuck_busy_after_erase = what == "erase";
        config.chip_faults.stuck_busy_after_program = what == "programming";
        emu::configure(config);
        emu::chip().force_status(0x3C);
        if (what == "ready check") {
            emu::set_observer([](const emu::TraceEvent& event) {
                if (event.kind == emu::TraceEvent::Kind::Spi && !event.data.empty() &&
                    event.data[0] == 0x9F)
                    emu::chip().force_status(0x3D);
            });
        }
        TempFile file(image);
        const RunResult r = hsflash_test::run_hsflash_as_is({file.path(), "0"});
        emu::set_observer({});

        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
        for (uint8_t opcode : c.unsent)
            EXPECT_FALSE(sent_any(opcode)) << "opcode " << int{opcode};
        EXPECT_FALSE(sent_any(0x01, 0x3C)) << "no protection step";
        EXPECT_EQ(r.out.find("Protecting"), std::string::npos);
        EXPECT_EQ(emu::chip().status() & 0x7C, c.protectionLeft);
    }
}

// Only ISSI and Micron parts have their protection cleared, and only at page 0. Status bit 0x20
// is no protection on its own here (SST BP3 above the part's blocks, Winbond TB), but a wrongly
// called clearing step would see it.
TEST(ProgrammingRun, OnlyIssiAndMicronAreUnprotectedAndOnlyAtPageZero) {
    struct Case {
        const char* part;
        const char* offset;  // nullptr: the default
        uint8_t status;
        bool unprotected;
    };
    const Case cases[] = {
        {"SST25VF016B", "0", 0x20, false},  {"W25Q16", "0", 0x20, false},
        {"IS25LP128", "0", 0x40, true},     {"IS25LP128", nullptr, 0x40, false},
        {"N25Q128A13", "256", 0x20, false},
    };
    const Bytes image = pattern(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " at " + (c.offset ? c.offset : "default"));
        std::vector<std::string> offset;
        if (c.offset)
            offset.push_back(c.offset);
        const Outcome run = run_on(c.part, image, offset, false, c.status);
        EXPECT_EQ(run.result.status, 0) << run.result.out;
        const bool line = run.result.out.find(
                              "bits).\nUnprotecting lower part of the flash.\n\n"
                              "Writing bitfile") != std::string::npos;
        EXPECT_EQ(line, c.unprotected) << run.result.out;
    }
}

// The lower region as the protection step leaves it.
bool lower_region_protected() {
    const uint8_t status = emu::chip().status();
    if (emu::chip().part().family == emu::Family::Micron)
        return (status & 0x7C) == 0x3C;
    return (status & 0x3C) == 0x1C && (emu::chip().function_register() & 0x02) != 0;
}

}  // namespace

// A transfer that fails on the protection's way must not let the run report success: the
// console keeps the tunnel's own line, and the read-back names the protection that is missing.
TEST(ProgrammingRun, FailedTransferInTheProtectionStepFailsTheRun) {
    for (const char* part : {"N25Q128A13", "IS25LP128"}) {
        SCOPED_TRACE(part);
        const Bytes image = pattern(1000);
        emu::DeviceConfig config;
        config.part = part;
        TempFile file(image);
        const RunResult clean = hsflash_test::run_hsflash({file.path()}, config);
        ASSERT_EQ(clean.status, 0) << clean.out;
        const std::vector<Bytes> sent = frames();
        const auto statusWrite =
            std::find_if(sent.rbegin(), sent.rend(), [](const Bytes& f) { return f[0] == 0x01; });
        ASSERT_NE(statusWrite, sent.rend());

        // The same run, with the closing status write refused by the bridge.
        config.transfer_faults = {{emu::TransferFault::Kind::WriteFails,
                                   static_cast<uint32_t>(sent.rend() - statusWrite)}};
        const RunResult failed = hsflash_test::run_hsflash({file.path()}, config);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, clean.out +
                                  "FT_Write() did not succeed!\n"
                                  "Failed to protect lower part of the flash.\n");
        EXPECT_EQ(emu::chip().status() & 0x3C, 0x00) << "the protection never reached the chip";

        // The step's first read refused instead: the registers are written and read back, yet
        // the run fails, and a line on standard error says why.
        const auto lastRead =
            std::find_if(sent.rbegin(), sent.rend(), [](const Bytes& f) { return f[0] == 0x03; });
        config.transfer_faults = {{emu::TransferFault::Kind::ReadFails,
                                   static_cast<uint32_t>(sent.rend() - lastRead) + 1}};
        const RunResult refused = hsflash_test::run_hsflash({file.path()}, config);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(
            refused.out.ends_with("FT_Read() did not succeed!\n"
                                  "Protecting lower part of the flash.\n"))
            << refused.out;
        EXPECT_EQ(refused.err,
                  "hsflash-emu: a transfer failed during the protection step; the run fails "
                  "although the protection reads back as set\n");
        EXPECT_TRUE(lower_region_protected());
    }
}

// A page of old bytes at 0x132B00 and an image of zeros written there: a read-back transfer that
// fails leaves zeros in its reply, which must not pass for the image.
TEST(ProgrammingRun, ReadBackTransferFaultFailsTheVerification) {
    using Kind = emu::TransferFault::Kind;
    // Transfer 7 is the read-back of page 4907 (after 0x66, the identification, the ready check,
    // Write Enable, the page program and its poll).
    const emu::TransferFault faults[] = {
        {Kind::WriteFails, 7}, {Kind::ReadFails, 7}, {Kind::ShortReply, 7, 4}};
    for (const emu::TransferFault& fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault.kind));
        emu::DeviceConfig config;
        config.part = "W25Q16";
        config.transfer_faults = {fault};
        emu::configure(config);
        const Bytes old = pattern(kPage, 0x5A);
        std::copy(old.begin(), old.end(), emu::chip().memory().begin() + 0x132B00);
        TempFile file(Bytes(kPage, 0x00));
        const RunResult r = hsflash_test::run_hsflash_as_is({file.path(), "4907"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            r.out.ends_with("Error in Verify: first byte of data [0x00] ..\n"
                            "Failed (@ Page: 4907)\n"))
            << r.out;
    }
}

// A chip that stays busy after its first page program: every later poll finds it busy, and its
// ignored reads return the idle bus, 0xFF. A status poll whose transfer fails must not pass for
// ready, or an image of 0xFF bytes over old contents (page 1: its sector is not erased) would
// verify. Transfers 6 to 26 are the page's ready polls in a normal run; --fast numbers them
// differently, so a range around them is tried.
TEST(ProgrammingRun, FailedStatusPollNeverPassesForReady) {
    using Kind = emu::TransferFault::Kind;
    for (const bool fast : {false, true}) {
        for (const Kind kind : {Kind::WriteFails, Kind::ReadFails, Kind::ShortReply}) {
            for (uint32_t transfer = 4; transfer <= 30; ++transfer) {
                SCOPED_TRACE(std::to_string(fast) + " " + std::to_string(static_cast<int>(kind)) +
                             " at " + std::to_string(transfer));
                emu::DeviceConfig config;
                config.part = "W25Q16";
                config.chip_faults.stuck_busy_after_program = true;
                config.transfer_faults = {{kind, transfer, 1}};
                emu::configure(config);
                const Bytes old = pattern(kPage, 0x5A);
                std::copy(old.begin(), old.end(), emu::chip().memory().begin() + kPage);
                TempFile file(Bytes(kPage, 0xFF));
                std::vector<std::string> args = {file.path(), "1"};
                if (fast)
                    args.insert(args.begin(), "--fast");
                const RunResult r = hsflash_test::run_hsflash_as_is(args);
                EXPECT_EQ(r.status, 1) << r.out;
            }
        }
    }
}

namespace {

struct ProtectedRun {
    const char* part;
    std::vector<std::string> offset;
    uint8_t status;       // before the run
    uint8_t function;     // before the run
    const char* ignored;  // how the run ends when the chip ignores every register write
};

constexpr char kProtectIgnored[] =
    "Pass\nProtecting lower part of the flash.\nFailed to protect lower part of the flash.\n";
constexpr char kUnprotectIgnored[] =
    "Unprotecting lower part of the flash.\nFailed to unprotect lower part of the flash.\n";

const ProtectedRun kProtectedRuns[] = {
    // The bottom bit first: without it no status bit is written.
    {"IS25LP128", {}, 0x00, 0x00, "Pass\nFailed to protect lower part of the flash.\n"},
    {"IS25LP128", {}, 0x00, 0x02, kProtectIgnored},
    {"IS25LP128", {"0"}, 0x1C, 0x02, kUnprotectIgnored},
    {"N25Q128A13", {}, 0x00, 0x00, kProtectIgnored},
    {"N25Q128A13", {"0"}, 0x3C, 0x00, kUnprotectIgnored},
};

}  // namespace

// Every register write at its datasheet maximum: the chip is waited for, so the Write Enable
// that follows is not lost, the erase at page 0 is not skipped and the protection is set.
TEST(ProgrammingRun, RegisterWritesAtTheirSlowestAreWaitedFor) {
    for (const ProtectedRun& c : kProtectedRuns) {
        SCOPED_TRACE(std::string(c.part) + (c.offset.empty() ? "" : " at page 0"));
        emu::DeviceConfig config;
        config.part = c.part;
        config.busy_max = true;
        emu::configure(config);
        emu::chip().force_status(c.status);
        emu::chip().force_function_register(c.function);
        const Bytes image = pattern(70000);
        TempFile file(image);
        std::vector<std::string> args = {file.path()};
        args.insert(args.end(), c.offset.begin(), c.offset.end());
        const RunResult r = hsflash_test::run_hsflash_as_is(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.ends_with("Pass\nProtecting lower part of the flash.\n")) << r.out;
        EXPECT_TRUE(lower_region_protected());
        const uint32_t start = c.offset.empty() ? 0x400000 : 0;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), emu::chip().memory().begin() + start));
    }
}

// Re-flashing the design a chip already holds, on a chip whose write-enable latch never sets:
// erase and program are ignored and the verification passes, but the register writes are
// ignored too, and the read-back tells.
TEST(ProgrammingRun, RegisterWriteTheChipIgnoredFailsTheRun) {
    const Bytes image = pattern(1000);
    for (const ProtectedRun& c : kProtectedRuns) {
        SCOPED_TRACE(std::string(c.part) + (c.offset.empty() ? "" : " at page 0"));
        emu::DeviceConfig config;
        config.part = c.part;
        config.chip_faults.wel_never_sets = true;
        emu::configure(config);
        emu::chip().force_status(c.status);
        emu::chip().force_function_register(c.function);
        const uint32_t start = c.offset.empty() ? 0x400000 : 0;
        std::copy(image.begin(), image.end(), emu::chip().memory().begin() + start);
        TempFile file(image);
        std::vector<std::string> args = {file.path()};
        args.insert(args.end(), c.offset.begin(), c.offset.end());
        const RunResult r = hsflash_test::run_hsflash_as_is(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with(c.ignored)) << r.out;
        if (!c.offset.empty()) {
            EXPECT_FALSE(sent_any(0xD8)) << "no erase after the failed unprotect";
        }
    }
}

// A fault inside the SST word-program stream: the first frame lost before the headstage saw it
// (the next data frame would be taken for a start frame, its address made of image bytes), or a
// data frame whose reply was lost after it ran (sending it again would apply it twice and shift
// the rest of the image). Either way the run fails and nothing outside the image's sectors is
// written.
TEST(ProgrammingRun, WordProgramStreamFaultFailsWithoutWritingOutsideTheImage) {
    const Bytes image = pattern(70000);
    TempFile file(image);
    emu::DeviceConfig config;
    config.part = "SST25VF016B";
    ASSERT_EQ(hsflash_test::run_hsflash({file.path()}, config).status, 0);
    const std::vector<Bytes> clean = frames();
    const auto first = std::find_if(clean.begin(), clean.end(),
                                    [](const Bytes& f) { return f[0] == 0xAD && f.size() == 6; });
    ASSERT_NE(first, clean.end());
    const uint32_t firstWord = static_cast<uint32_t>(first - clean.begin()) + 1;

    struct Case {
        const char* what;
        emu::TransferFault fault;
    };
    const Case cases[] = {
        {"first command lost", {emu::TransferFault::Kind::NoReply, firstWord}},
        {"first run's reply lost", {emu::TransferFault::Kind::LostReply, firstWord + 3}},
    };
    constexpr uint32_t kStart = 0x080000;
    const uint32_t end = kStart + 2 * kSector;  // the sectors the image overlaps
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config.transfer_faults = {c.fault};
        const RunResult r = hsflash_test::run_hsflash({file.path()}, config);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Failed (@ Page: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Verifying"), std::string::npos);
        const auto& memory = emu::chip().memory();
        EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + kStart,
                                [](uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(std::all_of(memory.begin() + end, memory.end(), [](uint8_t b) {
            return b == 0xFF;
        })) << "written outside the image's sectors";
    }
}
