// SPDX-License-Identifier: MIT
// The 32 MiB N25Q256: images across and above the 16 MiB line, reached through the extended
// address register, which every run leaves as a power-up chip has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/stop_request.h"
#include "platform/emu/emulator.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

constexpr uint32_t kPage = 256;
constexpr uint32_t kSector = 65536;
constexpr uint8_t kBackground = 0x5A;

// The emulated part with every byte holding a known background, except the sector that holds
// `startAddress`: a run erases only the sectors whose first page the image covers.
Bytes fill_chip(const char* part, const emu::ChipFaults& faults = {}, uint64_t startAddress = 0,
                const std::vector<emu::TransferFault>& transferFaults = {}) {
    emu::DeviceConfig config;
    config.part = part;
    config.trace_keep = 0;
    config.chip_faults = faults;
    config.transfer_faults = transferFaults;
    emu::configure(config);
    Bytes background = pattern(emu::chip().part().size_bytes, kBackground);
    const uint64_t sector = startAddress / kSector * kSector;
    std::fill_n(background.begin() + static_cast<std::ptrdiff_t>(sector), kSector, 0xFF);
    emu::chip().write_contents(0, background.data(), background.size());
    return background;
}

// Bytes that differ from `background` outside the sectors whose first page lies under
// [begin, end), and, when `image` is not null, inside [begin, end) from the image.
uint64_t misplaced(const Bytes& background, uint64_t begin, uint64_t end, const Bytes* image) {
    const std::vector<uint8_t>& memory = emu::chip().memory();
    const uint64_t firstSector = (begin + kSector - 1) / kSector * kSector;
    const uint64_t sectorsEnd = (end + kSector - 1) / kSector * kSector;
    uint64_t wrong = 0;
    for (uint64_t a = 0; a < memory.size(); ++a) {
        const bool inImage = a >= begin && a < end;
        if (image != nullptr && inImage) {
            wrong += memory[a] != (*image)[a - begin];
        } else if (a < firstSector || a >= sectorsEnd) {
            wrong += memory[a] != background[a];
        }
    }
    return wrong;
}

struct Placement {
    const char* what;
    uint32_t size;
    const char* page;
};
const Placement kPlacements[] = {
    {"Virtex UltraScale+ bitstream at page 0", 19196485, "0"},
    {"12 MiB across the 16 MiB line", 12u << 20, "40000"},
};

TEST(UpperSegment, ImagesPastSixteenMiBProgramVerifyAndLeaveTheRegisterAtZero) {
    for (const char* mode : {"normal", "--fast"}) {
        for (const Placement& p : kPlacements) {
            SCOPED_TRACE(std::string(mode) + ": " + p.what);
            const uint64_t begin = uint64_t{std::stoul(p.page)} * kPage;
            const Bytes background = fill_chip("N25Q256A13", {}, begin);
            const Bytes image = pattern(p.size, 0x11);
            TempFile file(image);
            std::vector<std::string> args{file.path(), p.page};
            if (std::string(mode) != "normal")
                args.insert(args.begin(), mode);
            const RunResult r = hsflash_test::run_hsflash_as_is(args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(r.out.ends_with("Pass\n") ||
                        r.out.ends_with("Protecting lower part of the flash.\n"))
                << r.out;
            EXPECT_EQ(misplaced(background, begin, begin + p.size, &image), 0u);
            EXPECT_EQ(emu::chip().extended_address(), 0);
            EXPECT_FALSE(emu::chip().four_byte_mode());

            // The other modes find it there, and leave the register as they found it.
            args.insert(args.begin(), "--verify-only");
            const RunResult verify = hsflash_test::run_hsflash_as_is(args);
            EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
            EXPECT_EQ(emu::chip().extended_address(), 0);

            // --fast again: the sectors already right are read, across the line, and kept.
            const RunResult again =
                hsflash_test::run_hsflash_as_is({"--fast", file.path(), p.page});
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_EQ(misplaced(background, begin, begin + p.size, &image), 0u);
            EXPECT_EQ(emu::chip().extended_address(), 0);
        }
    }
}

TEST(UpperSegment, ALostRegisterWriteFailsTheRunWithNothingOutsideTheImageSectors) {
    for (const char* mode : {"normal", "--fast"}) {
        SCOPED_TRACE(mode);
        emu::ChipFaults faults;
        faults.extended_address_write_lost = true;
        const Bytes background = fill_chip("N25Q256A13", faults, 40000ull * kPage);
        TempFile file(pattern(12u << 20, 0x22));
        std::vector<std::string> args{file.path(), "40000"};
        if (std::string(mode) != "normal")
            args.insert(args.begin(), mode);
        const RunResult r = hsflash_test::run_hsflash_as_is(args);
        EXPECT_EQ(r.status, 1);
        // The erase stops at the first sector above the line: its failure line, and why.
        EXPECT_TRUE(r.out.ends_with("Failed Erasing Flash.\n")) << r.out;
        EXPECT_NE(r.err.find("the extended address register did not take segment 1 for the "
                             "address 0x1000000"),
                  std::string::npos)
            << r.err;
        const uint64_t begin = 40000ull * kPage;
        EXPECT_EQ(misplaced(background, begin, begin + (12u << 20), nullptr), 0u);
        EXPECT_EQ(emu::chip().extended_address(), 0);
    }
}

// --fast reads each sector before erasing it; a read in the upper segment after a switch that
// did not take must not pass for the upper segment's contents, though the image there is what
// an idle bus reads (0xFF).
TEST(UpperSegment, ALostRegisterWriteNeverPassesForSectorsAlreadyRight) {
    emu::ChipFaults faults;
    faults.extended_address_write_lost = true;
    const uint64_t begin = 65280ull * kPage;  // the last sector below the line
    const Bytes background = fill_chip("N25Q256A13", faults, begin);
    Bytes image(4 * kSector, 0xFF);
    std::fill_n(image.begin(), kSector, 0x66);
    TempFile file(image);
    const RunResult r = hsflash_test::run_hsflash_as_is({"--fast", file.path(), "65280"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(misplaced(background, begin, begin + image.size(), nullptr), 0u);
    EXPECT_EQ(emu::chip().extended_address(), 0);
}

// A register switch whose frame reaches the headstage cut short: the headstage takes later bytes
// to complete it, so replies no longer match their frames. No command may then land in the
// wrong segment, and the run fails.
TEST(UpperSegment, ACutSwitchFrameFailsTheRunWithNothingOutsideTheImageSectors) {
    const uint64_t begin = 65280ull * kPage;  // the last sector below the line, and one above
    TempFile file(pattern(2 * kSector, 0x55));
    const std::vector<std::string> args{file.path(), "65280"};

    // A clean run: which writes (counted after the programming command) carry a switch's
    // frames: Write Enable, 0xC5 and 0xC8.
    struct Frame {
        uint32_t write;
        uint32_t size;
    };
    std::vector<Frame> frames;
    fill_chip("N25Q256A13", {}, begin);
    int32_t writes = -1;
    std::vector<uint8_t> last;
    emu::set_observer([&](const emu::TraceEvent& e) {
        if (e.kind != emu::TraceEvent::Kind::Call || e.name != "FT_Write")
            return;
        if (writes < 0) {
            writes = e.data.size() == 3 && e.data[2] == 0xC3 ? 0 : -1;
            return;
        }
        ++writes;
        const bool isSwitch = e.data.size() > 4 && (e.data[4] == 0xC5 || e.data[4] == 0xC8);
        if (isSwitch && e.data[4] == 0xC5 && last.size() == 5 && last[4] == 0x06)
            frames.push_back({static_cast<uint32_t>(writes - 1), 5});
        if (isSwitch)
            frames.push_back({static_cast<uint32_t>(writes), static_cast<uint32_t>(e.data.size())});
        last = e.data;
    });
    ASSERT_EQ(hsflash_test::run_hsflash_as_is(args).status, 0);
    emu::set_observer({});
    ASSERT_GE(frames.size(), 6u) << "a switch up and one back, three frames each";

    for (const Frame& f : frames) {
        // Cut in the header (the length then comes from the next frame) and in the payload.
        for (uint32_t cut : {1u, 2u, 3u, 4u, f.size - 1}) {
            SCOPED_TRACE("write " + std::to_string(f.write) + " cut to " + std::to_string(cut));
            const Bytes background = fill_chip(
                "N25Q256A13", {}, begin, {{emu::TransferFault::Kind::PartialWrite, f.write, cut}});
            const RunResult r = hsflash_test::run_hsflash_as_is(args);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err, "") << r.out;
            EXPECT_EQ(misplaced(background, begin, begin + 2 * kSector, nullptr), 0u);
        }
    }
}

TEST(UpperSegment, StopInTheUpperSegmentPutsTheRegisterBack) {
    fill_chip("N25Q256A13", {}, 40000ull * kPage);
    TempFile file(pattern(12u << 20, 0x33));
    int pagesAbove = 0;
    emu::set_observer([&pagesAbove](const emu::TraceEvent& e) {
        // A few pages into the upper segment, as Ctrl-C would come.
        if (e.kind == emu::TraceEvent::Kind::Spi && e.data.size() > 4 && e.data[0] == 0x02 &&
            emu::chip().extended_address() == 1 && ++pagesAbove == 3)
            Stop_Request(2);
    });
    const RunResult r = hsflash_test::run_hsflash_as_is({file.path(), "40000"});
    emu::set_observer({});
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(pagesAbove, 3);
    EXPECT_EQ(emu::chip().extended_address(), 0);
    EXPECT_EQ(emu::chip().status() & 0x02, 0) << "write enable latch left clear";
}

TEST(UpperSegment, RunsBelowTheLineNeverTouchTheRegister) {
    struct Case {
        const char* part;
        std::vector<std::string> args;  // behind the bit file
    };
    const Case cases[] = {
        {"N25Q256A13", {}},
        {"N25Q256A11", {"0"}},
        {"N25Q256A13", {"65280"}},  // the last sector below the line
    };
    for (const Case& c : cases) {
        for (const char* mode : {"normal", "--fast"}) {
            SCOPED_TRACE(std::string(c.part) + " " + mode);
            fill_chip(c.part);
            TempFile file(pattern(kSector, 0x44));
            std::vector<std::string> args{file.path()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (std::string(mode) != "normal")
                args.insert(args.begin(), mode);
            bool touched = false;
            emu::set_observer([&touched](const emu::TraceEvent& e) {
                touched = touched || (e.kind == emu::TraceEvent::Kind::Spi && !e.data.empty() &&
                                      (e.data[0] == 0xC5 || e.data[0] == 0xC8));
            });
            const RunResult r = hsflash_test::run_hsflash_as_is(args);
            emu::set_observer({});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_FALSE(touched);
        }
    }
}

}  // namespace
