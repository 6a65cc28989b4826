// SPDX-License-Identifier: MIT
// The whole-cycle path of the chip model against the byte-by-byte one: for every kind of cycle
// the same reply bytes, contents, registers, clock and notes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/emu_chip/chip_bench.h"

namespace emu::test {
namespace {

constexpr Nanos kByteTime = 1000;

struct Case {
    const char* name;
    const char* part;
    std::vector<Bytes> setup;  // cycles run on both benches before the one compared
    Bytes mosi;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The byte path as the firmware used to run it: the clock moves on after every byte.
Bytes byte_cycle(ChipBench& bench, const Bytes& mosi) {
    Bytes miso;
    bench.chip.select();
    for (uint8_t b : mosi) {
        miso.push_back(bench.chip.exchange(b));
        bench.clock.advance(kByteTime);
    }
    bench.chip.deselect();
    return miso;
}

Bytes block_cycle(ChipBench& bench, const Bytes& mosi) {
    Bytes miso(mosi.size(), 0x5A);
    bench.chip.transfer(mosi, miso.data(), kByteTime);
    return miso;
}

class BlockTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(BlockTransfer, MatchesTheByteByByteCycle) {
    const Case& c = GetParam();
    ChipBench bytes(c.part);
    ChipBench block(c.part);
    for (ChipBench* bench : {&bytes, &block}) {
        bench->chip.faults().read_flips = {{0x10, 0x01}, {bench->chip.part().size_bytes - 1, 0x80}};
        for (const Bytes& cycle : c.setup)
            byte_cycle(*bench, cycle);
    }
    EXPECT_EQ(block_cycle(block, c.mosi), byte_cycle(bytes, c.mosi));
    EXPECT_EQ(block.clock.now(), bytes.clock.now());
    EXPECT_EQ(block.notes, bytes.notes);
    EXPECT_EQ(block.chip.status(), bytes.chip.status());
    EXPECT_EQ(block.chip.busy_until(), bytes.chip.busy_until());
    // Afterwards both parts answer the same to a read of what the cycle may have touched.
    for (uint32_t at : {0u, 0x1000u, block.chip.part().size_bytes - 256})
        EXPECT_EQ(block.read(at, 256), bytes.read(at, 256)) << "at " << at;
}

const uint32_t k1M = 1u << 20;

INSTANTIATE_TEST_SUITE_P(
    Cycles, BlockTransfer,
    ::testing::Values(
        Case{"ReadWithFlip", "IS25LP128", {}, addressed(kRead, 0x08, Bytes(300, 0))},
        // Runs off the end of the array, wraps to 0 and passes the flipped byte twice over.
        Case{"ReadWrapsRoundTheArray",
             "W25Q16",
             {},
             addressed(kRead, 2 * k1M - 3, Bytes(2 * 2 * k1M + 40, 0))},
        Case{"PageProgram",
             "IS25LP128",
             {{kWriteEnable}},
             addressed(kPageProgram, 0x1000, pattern(256, 1))},
        Case{"PageProgramFromMidPage",
             "N25Q128A13",
             {{kWriteEnable}},
             addressed(kPageProgram, 0x10F0, pattern(40, 9))},
        // More than a page: the address wraps within the page and the last 256 bytes stay.
        Case{"PageProgramWrapsWithinThePage",
             "W25Q16",
             {{kWriteEnable}},
             addressed(kPageProgram, 0x1010, pattern(600, 3))},
        Case{"PageProgramWithoutWriteEnable",
             "IS25LP128",
             {},
             addressed(kPageProgram, 0, pattern(8, 2))},
        Case{"ByteProgramPart",
             "SST25VF016B",
             {{kEnableWriteStatus}, {kWriteStatus, 0}, {kWriteEnable}},
             addressed(kPageProgram, 0x1000, pattern(5, 4))},
        // Busy after a program: the next command is ignored, its bytes float high.
        Case{"IgnoredWhileBusy",
             "IS25LP128",
             {{kWriteEnable}, addressed(kPageProgram, 0, {0})},
             addressed(kRead, 0, Bytes(20, 0))},
        // A status read that spans the end of the busy time sees the bit drop byte by byte.
        Case{"StatusReadAcrossTheEndOfBusy",
             "IS25LP128",
             {{kWriteEnable}, addressed(kPageProgram, 0, {0})},
             Bytes(1200, kReadStatus)},
        Case{"StatusReadDuringAnErase",
             "N25Q128A13",
             {{kWriteEnable}, addressed(kSectorErase, 0x10000)},
             Bytes(2000, kReadStatus)},
        Case{"StatusReadOfAnIdleChip", "W25Q16", {{kWriteEnable}}, Bytes(600, kReadStatus)},
        Case{"JedecId", "N25Q128A13", {}, Bytes{kJedecId, 0, 0, 0, 0, 0, 0}},
        Case{"WordProgram",
             "SST25VF016B",
             {{kEnableWriteStatus}, {kWriteStatus, 0}, {kWriteEnable}},
             addressed(kWordProgram, 0x2000, {0x12, 0x34})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
