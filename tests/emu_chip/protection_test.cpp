// SPDX-License-Identifier: MIT
// Block protection as each family decodes its status bits: a protected sector is left as it was.
#include <cstdio>
#include <optional>

#include "tests/emu_chip/chip_bench.h"

namespace emu::test {
namespace {

struct ProtectionCase {
    const char* part;
    uint8_t status;
    uint8_t function_register;
    uint32_t protected_address;
    std::optional<uint32_t> open_address;  // nullopt: the whole chip is protected
};

const ProtectionCase kProtection[] = {
    // Micron: BP0-2, BP3 at bit 6, TB at bit 5 = bottom.
    {"N25Q128A13", 0x3C, 0, 0x3FFFFF, 0x400000},  // the lower 4 MiB
    {"N25Q128A13", 0x1C, 0, 0xC00000, 0xBFFFFF},  // the upper 4 MiB
    {"N25Q128A13", 0x40, 0, 0x800000, 0x7FFFFF},  // BP3 alone: 8 MiB from the top
    {"N25Q256A11", 0x3C, 0, 0x000000, 0x400000},
    {"N25Q064A13", 0x5C, 0, 0x000000, std::nullopt},  // BP=1111
    {"N25Q032A13", 0x1C, 0, 0x000000, std::nullopt},  // BP=111 is the whole chip
    {"N25Q032A11", 0x3C, 0, 0x3F0000, std::nullopt},  // whatever TB says
    {"N25Q032A13", 0x2C, 0, 0x03FFFF, 0x040000},      // 256 KiB from the bottom
    // ISSI: BP0-3 at bits 2-5; the side comes from the function register's TBS.
    {"IS25LP128", 0x1C, 0x02, 0x3FFFFF, 0x400000},
    {"IS25LP128", 0x1C, 0x00, 0xC00000, 0xBFFFFF},
    {"IS25LP064", 0x1C, 0x02, 0x000000, 0x400000},
    {"IS25LP064", 0x3C, 0x02, 0x7FFFFF, std::nullopt},  // BP=1111 is everything
    {"IS25LP128", 0x20, 0x00, 0x800000, 0x7FFFFF},      // BP3 alone: the upper half
    // SST: always from the top.
    {"SST25VF016B", 0x04, 0, 0x1F0000, 0x1EFFFF},
    {"SST25VF016B", 0x1C, 0, 0x000000, std::nullopt},
    {"SST25VF040B", 0x10, 0, 0x000000, std::nullopt},  // BP=100 covers 512 KiB
    {"SST25VF032B", 0x18, 0, 0x200000, 0x1FFFFF},
    {"SST25VF064C", 0x1C, 0, 0x400000, 0x3FFFFF},  // four BP bits: 0111 is the upper half
    {"SST25VF064C", 0x20, 0, 0x000000, std::nullopt},
    // Winbond: BP0-2, TB at bit 5 = bottom.
    {"W25Q16", 0x24, 0, 0x00FFFF, 0x010000},
    {"W25Q16", 0x08, 0, 0x1E0000, 0x1DFFFF},
    {"W25Q80", 0x10, 0, 0x080000, 0x07FFFF},
    {"W25X40", 0x10, 0, 0x000000, std::nullopt},
};

std::string hex(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", address);
    return text;
}

TEST(BlockProtection, ProtectedSectorsAreLeftUnchangedAndOpenOnesWork) {
    for (const ProtectionCase& c : kProtection) {
        SCOPED_TRACE(std::string(c.part) + " status " + hex(c.status));
        ChipBench bench(c.part);
        bench.chip.force_status(c.status);
        bench.chip.force_function_register(c.function_register);
        const uint32_t block = c.protected_address & ~0xFFFFu;
        bench.chip.memory()[c.protected_address] = 0x5A;

        bench.program(c.protected_address, {0x00});
        bench.erase(c.protected_address);
        EXPECT_EQ(bench.chip.memory()[c.protected_address], 0x5A);
        EXPECT_EQ(bench.clock.now(), 0u) << "a refused command has no busy period";
        EXPECT_TRUE(
            bench.noted("page program at " + hex(c.protected_address) + " ignored: protected"));
        EXPECT_TRUE(bench.noted("erase of protected sector " + hex(block) + " ignored"));

        if (!c.open_address)
            continue;
        const uint32_t open = *c.open_address;
        bench.chip.memory()[open] = 0x5A;
        bench.erase(open);
        EXPECT_EQ(bench.chip.memory()[open], 0xFF);
        bench.program(open, {0x00});
        EXPECT_EQ(bench.chip.memory()[open], 0x00);
    }
}

TEST(BlockProtection, SectorBitMakesWinbondCount4KiBSectors) {
    ChipBench bench("W25Q16");
    bench.chip.force_status(0x44);  // SEC, BP=001: the top 4 KiB
    bench.program(0x1FF000, {0x00});
    bench.program(0x1FEFFF, {0x00});
    EXPECT_EQ(bench.chip.memory()[0x1FF000], 0xFF);
    EXPECT_EQ(bench.chip.memory()[0x1FEFFF], 0x00);
    bench.erase(0x1F0000);  // the 64 KiB block holds the protected sector
    EXPECT_EQ(bench.chip.memory()[0x1FEFFF], 0x00);
    EXPECT_TRUE(bench.noted("erase of protected sector 0x1F0000 ignored"));
}

TEST(BlockProtection, MicronKeepsTheLatchAndFlagsTheError) {
    ChipBench bench("N25Q128A11");
    bench.chip.force_status(0x3C);
    bench.write_enable();
    bench.cycle(addressed(kPageProgram, 0x000000, {0x00}));
    EXPECT_EQ(bench.status(), 0x3C | kStatusWel);
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x80 | 0x10 | 0x02);  // program + protection
    bench.cycle({kEnableWriteStatus});  // clear flag status on Micron
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x80);
    bench.cycle(addressed(kSectorErase, 0x000000));
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x80 | 0x20 | 0x02);  // erase + protection
    EXPECT_EQ(bench.status(), 0x3C | kStatusWel);
}

TEST(BlockProtection, OtherFamiliesDropTheLatchOnARefusal) {
    for (const char* name : {"IS25LP128", "SST25VF080B", "W25Q16"}) {
        SCOPED_TRACE(name);
        ChipBench bench(name);
        bench.chip.force_status(0x3C);
        bench.write_enable();
        bench.cycle(addressed(kSectorErase, 0x000000));
        EXPECT_EQ(bench.status(), 0x3C & bench.chip.part().status_writable);
    }
}

}  // namespace
}  // namespace emu::test
