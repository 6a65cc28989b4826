// SPDX-License-Identifier: MIT
// --fast over a flash that already holds (most of) the image: the sectors that hold what a run
// leaves are read, neither erased nor programmed, and the account and the flash are a normal
// run's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "tests/support/os_process.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::read_whole_file;
using hsflash_test::run_hsflash;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

size_t count_opcode(uint8_t opcode) {
    size_t n = 0;
    for (const emu::TraceEvent& e : emu::trace()) {
        if (e.kind == emu::TraceEvent::Kind::Spi && !e.data.empty() && e.data[0] == opcode)
            ++n;
    }
    return n;
}

struct Outcome {
    RunResult result;
    Bytes flash;  // the image file after the run
    size_t erases;
    size_t programs;
};

// One run from the flash state saved in `before`.
Outcome run_from(const std::string& chip, const std::string& before, const std::string& dir,
                 const std::vector<std::string>& args) {
    const std::string image = dir + "/run.img";
    std::remove(image.c_str());
    if (!before.empty()) {
        EXPECT_TRUE(hsflash_test::copy_file(before, image));
    }
    emu::DeviceConfig dev;
    dev.part = chip;
    dev.image_path = image;
    Outcome o{run_hsflash(args, dev), {}, count_opcode(0xD8), count_opcode(0x02)};
    o.flash = read_whole_file(image);
    return o;
}

TEST(Reflash, SectorsThatHoldTheImageAreLeftAndTheRunReadsAsANormalOne) {
    struct Case {
        const char* what;
        const char* chip;
        size_t size;
        const char* offset;  // nullptr: the default start page
        size_t changed;      // image byte changed for the second run; SIZE_MAX: none
        size_t sectors;      // sectors the image touches
        size_t kept;         // left as they were by the second run
        size_t erases;       // by a normal run
        size_t fastErases;   // by the --fast run
    };
    const Case cases[] = {
        {"same image", "IS25LP128", 200000, nullptr, SIZE_MAX, 4, 4, 4, 0},
        {"one byte changed", "IS25LP128", 200000, nullptr, 70000, 4, 3, 4, 1},
        {"closing page changed", "W25Q16", 70000, nullptr, 69999, 2, 1, 2, 1},
        // The image starts inside a sector, which a run never erases.
        {"unaligned start", "W25Q16", 150000, "100", SIZE_MAX, 3, 3, 2, 0},
        {"unaligned, last sector changed", "W25Q80", 150000, "100", 140000, 3, 2, 2, 1},
        {"at page 0 under protection", "N25Q128A13", 100000, "0", SIZE_MAX, 2, 2, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes first = pattern(c.size, 3);
        Bytes second = first;
        if (c.changed != SIZE_MAX)
            second[c.changed] ^= 0x5A;
        TempFile firstFile(first);
        TempFile secondFile(second, "second.bit");
        auto args = [&](const std::string& path, bool fast) {
            std::vector<std::string> a{path};
            if (c.offset != nullptr)
                a.push_back(c.offset);
            if (fast)
                a.insert(a.begin(), "--fast");
            return a;
        };
        // The flash as the first run leaves it, kept for both second runs.
        const std::string dir = firstFile.dir();
        const Outcome programmed = run_from(c.chip, "", dir, args(firstFile.path(), false));
        ASSERT_EQ(programmed.result.status, 0) << programmed.result.err;
        const std::string state = dir + "/state.img";
        ASSERT_TRUE(hsflash_test::copy_file(dir + "/run.img", state));

        const Outcome normal = run_from(c.chip, state, dir, args(secondFile.path(), false));
        const Outcome fast = run_from(c.chip, state, dir, args(secondFile.path(), true));
        EXPECT_EQ(normal.result.status, 0);
        EXPECT_EQ(fast.result.status, 0) << fast.result.err;
        EXPECT_EQ(fast.result.out, normal.result.out);
        EXPECT_TRUE(fast.flash == normal.flash) << "the flash as a normal run leaves it";
        EXPECT_EQ(normal.erases, c.erases);
        EXPECT_EQ(fast.erases, c.fastErases);
        if (c.kept == c.sectors) {
            EXPECT_EQ(fast.programs, 0u);
        } else {
            EXPECT_GT(fast.programs, 0u);
            EXPECT_LT(fast.programs, normal.programs);
        }
        const std::string line = "hsflash-emu: " + std::to_string(c.kept) + " of " +
                                 std::to_string(c.sectors) +
                                 " sectors under the image already held it and were left as "
                                 "they were\n";
        EXPECT_NE(fast.result.err.find(line), std::string::npos) << fast.result.err;
    }
}

// On an erased chip every sector differs at its first page: the run is a plain --fast one.
TEST(Reflash, FirstFlashReadsOnePagePerSectorAndSaysNothingMore) {
    const Bytes bits = pattern(300000, 6);
    TempFile file(bits);
    const Outcome normal = run_from("IS25LP128", "", file.dir(), {file.path()});
    const Outcome fast = run_from("IS25LP128", "", file.dir(), {"--fast", file.path()});
    EXPECT_EQ(fast.result.status, 0);
    EXPECT_EQ(fast.result.out, normal.result.out);
    EXPECT_EQ(fast.result.err, "");
    EXPECT_TRUE(fast.flash == normal.flash);
    EXPECT_EQ(fast.erases, 5u);
    // One page per sector before its erase, then the verification's pages.
    EXPECT_EQ(count_opcode(0x03), 5u + (bits.size() + 255) / 256);
}

// A sector whose bytes are right but one byte behind the image is not erased by a normal run's
// reckoning only when everything a run leaves there matches: an odd byte after the image's
// closing page makes the sector differ.
TEST(Reflash, AByteOutsideTheImageInItsLastSectorStillGetsTheSectorErased) {
    const Bytes bits = pattern(70000, 2);
    TempFile file(bits);
    const std::string dir = file.dir();
    ASSERT_EQ(run_from("W25Q16", "", dir, {file.path()}).result.status, 0);
    // A byte written after the image's closing page, in its last sector.
    // Raw contents of the chip's size, without the image file's trailer.
    Bytes flash = read_whole_file(dir + "/run.img");
    flash.resize(2u << 20);
    flash[0x080000 + 70400] = 0x00;
    TempFile state(flash, "state.img");
    const Outcome fast = run_from("W25Q16", state.path(), dir, {"--fast", file.path()});
    EXPECT_EQ(fast.result.status, 0);
    EXPECT_EQ(fast.erases, 1u);
    ASSERT_GT(fast.flash.size(), 0x080000u + 70400);
    EXPECT_EQ(fast.flash[0x080000 + 70400], 0xFF);
}

}  // namespace
