// SPDX-License-Identifier: MIT
// --probe through the real entry path: the facts it prints, its exit status, and that nothing
// it sends can change the chip.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::RunResult;

const char kHandshake[] =
    "Sending headstage programming command... \n"
    "\n"
    "Waiting for headstage...\n"
    "Headstage detected\n";

// Every SPI frame the host wrote, also several in one write: header 0x59 0xA6, a 16-bit
// length, the bytes. The programming command is the one write that is no frame.
std::vector<Bytes> sent_frames() {
    std::vector<Bytes> out;
    for (const emu::TraceEvent& e : emu::calls()) {
        if (e.name != "FT_Write" || e.data.empty() || e.data[0] != 0x59)
            continue;
        size_t at = 0;
        while (at + 4 <= e.data.size()) {
            EXPECT_EQ(e.data[at + 1], 0xA6);
            const size_t len = size_t{e.data[at + 2]} << 8 | e.data[at + 3];
            EXPECT_LE(at + 4 + len, e.data.size()) << "a frame runs past its write";
            out.emplace_back(e.data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             e.data.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(at + 4 + len, e.data.size())));
            at += 4 + len;
        }
        EXPECT_EQ(at, e.data.size()) << "bytes after the last frame";
    }
    return out;
}

// The opcodes that only read: JEDEC identification, status, ISSI function register, Micron
// flag status (on SST 0x70 would switch the busy output: only asked of Micron), page read.
bool reads_only(const std::vector<Bytes>& frames, emu::Family family, std::string* bad) {
    std::set<uint8_t> allowed = {0x9F, 0x05, 0x03};
    if (family == emu::Family::Issi)
        allowed.insert(0x48);
    if (family == emu::Family::Micron)
        allowed.insert(0x70);
    for (const Bytes& f : frames) {
        if (f.empty() || allowed.count(f[0]) == 0) {
            char text[16];
            snprintf(text, sizeof text, "0x%02X", f.empty() ? 0 : f[0]);
            *bad = text;
            return false;
        }
    }
    return true;
}

TEST(Probe, EveryPartIsReportedWithOnlyReadsSent) {
    for (const emu::PartInfo& part : emu::part_catalogue()) {
        SCOPED_TRACE(part.name);
        emu::DeviceConfig config;
        config.part = part.name;
        emu::configure(config);
        const emu::ChipNvState before = emu::chip().nv_state();
        const uint8_t statusBefore = emu::chip().status();
        const RunResult r = hsflash_test::run_hsflash_as_is({"--probe"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.starts_with(kHandshake)) << r.out;
        const std::string facts = r.out.substr(sizeof kHandshake - 1);
        EXPECT_TRUE(facts.starts_with("part: ")) << facts;
        for (const char* fact : {"\nstatus register: 0x", "\ndefault start: page ",
                                 "\nround trip: ", "\nseveral frames in one write: yes"})
            EXPECT_NE(facts.find(fact), std::string::npos) << fact << " missing in\n" << facts;
        EXPECT_EQ(facts.find("function register:") != std::string::npos,
                  part.family == emu::Family::Issi);
        EXPECT_EQ(facts.find("flag status register:") != std::string::npos,
                  part.family == emu::Family::Micron);

        std::string bad;
        const std::vector<Bytes> frames = sent_frames();
        EXPECT_FALSE(frames.empty());
        EXPECT_TRUE(reads_only(frames, part.family, &bad)) << "opcode " << bad;
        // And the chip agrees: registers as they were, nothing written.
        EXPECT_EQ(emu::chip().nv_state().status, before.status);
        EXPECT_EQ(emu::chip().nv_state().function_register, before.function_register);
        EXPECT_EQ(emu::chip().status(), statusBefore);
        EXPECT_EQ(emu::device_open(), false);
    }
}

TEST(Probe, RegistersAndPlacementInWords) {
    struct Case {
        const char* name;
        const char* part;
        uint8_t status;
        uint8_t function;
        const char* facts;  // the lines between "part:" and "round trip:"
    };
    const Case cases[] = {
        {"Winbond, blank", "W25Q16", 0x00, 0x00,
         "status register: 0x00 (no block-protect bit set; write-enable latch clear; ready)\n"
         "default start: page 2048 (address 0x080000), 1572864 bytes fit there\n"},
        {"ISSI, lower 4 MiB protected at the bottom, latch stuck", "IS25LP128", 0x1E, 0x02,
         "status register: 0x1E (0x000000 to 0x3fffff protected; write-enable latch set, "
         "although no Write Enable was sent; ready)\n"
         "function register: 0x02 (block protection at the bottom)\n"
         "default start: page 16384 (address 0x400000), 12582912 bytes fit there\n"},
        {"ISSI, the same bits on a chip that protects the top", "IS25LP128", 0x1C, 0x00,
         "status register: 0x1C (0xc00000 to 0xffffff protected; write-enable latch clear; "
         "ready)\n"
         "function register: 0x00 (block protection at the top; a good run sets the bottom "
         "bit, which cannot be cleared again)\n"
         "default start: page 16384 (address 0x400000), 12582912 bytes fit there\n"},
        {"Micron, busy", "N25Q128A13", 0x3D, 0x00,
         "status register: 0x3D (0x000000 to 0x3fffff protected; write-enable latch clear; "
         "busy)\n"
         "flag status register: 0x00 (busy; no error flag)\n"
         "default start: page 16384 (address 0x400000), 12582912 bytes fit there\n"},
        {"Micron, 32 MiB: the whole chip reached", "N25Q256A13", 0x00, 0x00,
         "status register: 0x00 (nothing protected; write-enable latch clear; ready)\n"
         "flag status register: 0x80 (ready; no error flag)\n"
         "default start: page 16384 (address 0x400000), 29360128 bytes fit there\n"},
        {"SST at power-up, default start at its end", "SST25VF040B", 0x1C, 0x00,
         "status register: 0x1C (block-protect bits 0x1C set, which a run clears first; "
         "write-enable latch clear; ready)\n"
         "default start: page 2048 (address 0x080000), the end of the chip: no image fits "
         "there, a run needs a page offset\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.part = c.part;
        emu::configure(config);
        // Set after the identification: opening powers the chip up (which clears the latch
        // and the busy bit), and a busy chip does not answer the identification.
        emu::set_observer([&c](const emu::TraceEvent& e) {
            if (e.kind == emu::TraceEvent::Kind::Spi && e.data.size() == 5 && e.data[0] == 0x9F) {
                emu::chip().force_status(c.status);
                emu::chip().force_function_register(c.function);
            }
        });
        const RunResult r = hsflash_test::run_hsflash_as_is({"--probe"});
        emu::set_observer({});
        EXPECT_EQ(r.status, 0);
        const size_t first = r.out.find("\nstatus register:");
        const size_t last = r.out.find("round trip:");
        ASSERT_NE(first, std::string::npos) << r.out;
        ASSERT_NE(last, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(first + 1, last - first - 1), c.facts);
    }
}

TEST(Probe, PartLineAndRoundTripOfAWinbondPart) {
    emu::DeviceConfig config;
    config.part = "W25Q80";
    const RunResult r = hsflash_test::run_hsflash({"--probe"}, config);
    EXPECT_NE(r.out.find("\npart: Winbond W25Q, 1 MiB (JEDEC ID EF 40 14; 4096 pages of 256 "
                         "bytes)\n"),
              std::string::npos)
        << r.out;
    // One short reply waits for the bridge's 2 ms latency timer.
    const size_t at = r.out.find("round trip: ");
    ASSERT_NE(at, std::string::npos);
    const double ms = std::stod(r.out.substr(at + 12));
    EXPECT_GE(ms, 2.0);
    EXPECT_LT(ms, 3.0);
}

TEST(Probe, SaysWhetherTheHeadstageTakesSeveralFramesInOneWrite) {
    struct Case {
        const char* name;
        bool onePerWrite;
        uint32_t maxFrame;
        const char* line;
    };
    const Case cases[] = {
        {"several frames taken", false, 0,
         "several frames in one write: yes (two status reads and a JEDEC read came back whole "
         "and right)\n"},
        {"no frame over 260 bytes: the check's frames are short", false, 260,
         "several frames in one write: yes (two status reads and a JEDEC read came back whole "
         "and right)\n"},
        {"one frame per write", true, 0,
         "several frames in one write: no (the reply came back short)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.part = "N25Q128A13";
        config.headstage.one_frame_per_write = c.onePerWrite;
        config.headstage.max_frame = c.maxFrame;
        const RunResult r = hsflash_test::run_hsflash({"--probe"}, config);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with(c.line)) << r.out;
        std::string bad;
        EXPECT_TRUE(reads_only(sent_frames(), emu::Family::Micron, &bad)) << bad;
    }
}

TEST(Probe, NoAnswerOrNoChipFailsWithTheUsualLines) {
    struct Case {
        const char* name;
        emu::DeviceConfig config;
        const char* out;  // after the handshake; null: the open's own line only
        const char* err;
    };
    emu::DeviceConfig absent;
    absent.description.reset();
    emu::DeviceConfig silent;
    silent.custom_jedec = {0x00, 0x00, 0x00};
    emu::DeviceConfig unknown;
    unknown.custom_jedec = {0xC2, 0x20, 0x16};
    const Case cases[] = {
        {"no bridge", absent, nullptr, ""},
        {"no chip answers", silent, "Uknown Flash Manufacturer (0x00)\n",
         "hsflash-emu: the flash chip answered the JEDEC identification with 00 00 00 (is a "
         "chip fitted and powered?); 'hsflash-emu --help' lists the supported parts\n"},
        {"a chip the program does not know", unknown, "Uknown Flash Manufacturer (0xc2)\n",
         "hsflash-emu: the flash chip answered the JEDEC identification with C2 20 16; "
         "'hsflash-emu --help' lists the supported parts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = hsflash_test::run_hsflash({"--probe"}, c.config);
        EXPECT_EQ(r.status, 1);
        if (c.out == nullptr) {
            EXPECT_EQ(r.out, "Can't open FT2232H device! \n");
        } else {
            EXPECT_EQ(r.out, std::string(kHandshake) + c.out);
            EXPECT_EQ(emu::device_open(), false);
            std::string bad;
            EXPECT_TRUE(reads_only(sent_frames(), emu::Family::Winbond, &bad)) << bad;
        }
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
}

TEST(Probe, TakesNoBitFileAndNoListing) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--probe", "image.bit"},
                                                 std::vector<std::string>{"--probe", "--list"}}) {
        const RunResult r = hsflash_test::run_hsflash(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(emu::calls().empty());
    }
}

}  // namespace
