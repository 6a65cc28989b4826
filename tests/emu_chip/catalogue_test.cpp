// SPDX-License-Identifier: MIT
// The part catalogue: every part the program identifies, answering its ID bytes.
#include <set>

#include "tests/emu_chip/chip_bench.h"

namespace emu::test {
namespace {

struct ExpectedPart {
    const char* name;
    uint8_t jedec[3];
    uint32_t size;
    Family family;
};

// The IDs and sizes of the datasheets, written out independently of the catalogue.
const ExpectedPart kExpected[] = {
    {"N25Q032A13", {0x20, 0xBA, 0x16}, 4 * kMiB, Family::Micron},
    {"N25Q032A11", {0x20, 0xBB, 0x16}, 4 * kMiB, Family::Micron},
    {"N25Q064A13", {0x20, 0xBA, 0x17}, 8 * kMiB, Family::Micron},
    {"N25Q064A11", {0x20, 0xBB, 0x17}, 8 * kMiB, Family::Micron},
    {"N25Q128A13", {0x20, 0xBA, 0x18}, 16 * kMiB, Family::Micron},
    {"N25Q128A11", {0x20, 0xBB, 0x18}, 16 * kMiB, Family::Micron},
    {"N25Q256A13", {0x20, 0xBA, 0x19}, 32 * kMiB, Family::Micron},
    {"N25Q256A11", {0x20, 0xBB, 0x19}, 32 * kMiB, Family::Micron},
    {"IS25LP064", {0x9D, 0x60, 0x17}, 8 * kMiB, Family::Issi},
    {"IS25LP128", {0x9D, 0x60, 0x18}, 16 * kMiB, Family::Issi},
    {"SST25VF040B", {0xBF, 0x25, 0x8D}, 512 * kKiB, Family::Sst},
    {"SST25VF080B", {0xBF, 0x25, 0x8E}, 1 * kMiB, Family::Sst},
    {"SST25VF016B", {0xBF, 0x25, 0x41}, 2 * kMiB, Family::Sst},
    {"SST25VF032B", {0xBF, 0x25, 0x4A}, 4 * kMiB, Family::Sst},
    {"SST25VF064C", {0xBF, 0x25, 0x4B}, 8 * kMiB, Family::Sst},
    {"W25X40", {0xEF, 0x30, 0x13}, 512 * kKiB, Family::Winbond},
    {"W25Q80", {0xEF, 0x40, 0x14}, 1 * kMiB, Family::Winbond},
    {"W25Q16", {0xEF, 0x40, 0x15}, 2 * kMiB, Family::Winbond},
};

TEST(PartCatalogue, HoldsExactlyTheIdentifiedParts) {
    std::set<std::string> names;
    for (const PartInfo& part : part_catalogue())
        names.insert(part.name);
    std::set<std::string> expected;
    for (const ExpectedPart& row : kExpected)
        expected.insert(row.name);
    EXPECT_EQ(names, expected);
}

TEST(PartCatalogue, EveryPartAnswersItsJedecIdThenItsFiller) {
    for (const ExpectedPart& row : kExpected) {
        SCOPED_TRACE(row.name);
        ChipBench bench(row.name);
        EXPECT_EQ(bench.chip.part().size_bytes, row.size);
        EXPECT_EQ(bench.chip.memory().size(), row.size);
        EXPECT_EQ(bench.chip.part().family, row.family);
        const Bytes miso = bench.cycle({kJedecId, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(miso[1], row.jedec[0]);
        EXPECT_EQ(miso[2], row.jedec[1]);
        EXPECT_EQ(miso[3], row.jedec[2]);
        if (row.family == Family::Micron) {
            // Length of the extended data, then the extended ID and factory bytes.
            EXPECT_EQ((Bytes{miso[4], miso[5], miso[6], miso[7]}), (Bytes{0x10, 0, 0, 0}));
        } else {
            EXPECT_EQ((Bytes{miso[4], miso[5], miso[6]}),
                      (Bytes{row.jedec[0], row.jedec[1], row.jedec[2]}));
        }
        EXPECT_TRUE(bench.notes.empty());
    }
}

TEST(PartCatalogue, FreshPartIsErasedWithFactoryRegisters) {
    for (const ExpectedPart& row : kExpected) {
        SCOPED_TRACE(row.name);
        ChipBench bench(row.name);
        EXPECT_TRUE(bench.chip.memory() == std::vector<uint8_t>(row.size, 0xFF));
        const uint8_t expected_status =
            row.family != Family::Sst ? 0x00 : (row.jedec[2] == 0x4B ? 0x3C : 0x1C);
        EXPECT_EQ(bench.status(), expected_status);
        EXPECT_EQ(bench.chip.function_register(), 0x00);
        EXPECT_FALSE(bench.chip.busy());
    }
}

// What a row says must be a part that can exist: one meaning for 0x50 and 0x70, protection bits
// that the status layout has room for, the 4-byte mode exactly where 3 address bytes fall short.
TEST(PartCatalogue, EveryRowDescribesAPossiblePart) {
    constexpr uint8_t kBpLow = 0x1C;  // BP2..BP0
    for (const PartInfo& part : part_catalogue()) {
        SCOPED_TRACE(part.name);
        EXPECT_FALSE(part.has_flag_status && part.enable_write_status) << "0x50";
        EXPECT_FALSE(part.has_flag_status && part.has_busy_output) << "0x70";
        EXPECT_EQ(part.has_extended_address, part.size_bytes > 16 * kMiB);
        ASSERT_TRUE(part.protect_bits == 3 || part.protect_bits == 4);
        EXPECT_EQ(part.bp3_status_bit != 0, part.protect_bits == 4);
        EXPECT_FALSE(part.tb_status_bit != 0 && part.tb_function_bit != 0);
        EXPECT_TRUE(part.tb_function_bit == 0 || part.has_function_register);
        uint8_t taken = kBpLow;
        for (const uint8_t bit : {part.bp3_status_bit, part.tb_status_bit, part.sec_status_bit}) {
            if (bit == 0)
                continue;
            EXPECT_EQ(bit & (bit - 1), 0) << "one bit";
            EXPECT_EQ(bit & taken, 0) << "a bit of its own";
            EXPECT_NE(bit & part.status_writable, 0) << "a status write reaches it";
            taken |= bit;
        }
    }
}

TEST(PartCatalogue, LookupIgnoresCaseAndRejectsUnknownNames) {
    ASSERT_NE(find_part("n25q128a11"), nullptr);
    EXPECT_STREQ(find_part("n25q128a11")->name, "N25Q128A11");
    ASSERT_NE(find_part("Sst25vf016b"), nullptr);
    EXPECT_STREQ(find_part("Sst25vf016b")->name, "SST25VF016B");
    EXPECT_EQ(find_part("W25Q32"), nullptr);
    EXPECT_EQ(find_part("N25Q128"), nullptr);
    EXPECT_EQ(find_part(""), nullptr);
}

TEST(CustomJedecPart, AnswersItsIdAndBehavesAsAPlainPagePart) {
    const uint8_t id[3] = {0xC2, 0x20, 0x17};
    ChipBench bench(id, 1 * kMiB);
    EXPECT_EQ(bench.chip.part().family, Family::Other);
    EXPECT_EQ(bench.chip.memory().size(), 1 * kMiB);
    const Bytes miso = bench.cycle({kJedecId, 0, 0, 0, 0});
    EXPECT_EQ((Bytes{miso[1], miso[2], miso[3]}), (Bytes{0xC2, 0x20, 0x17}));

    bench.program(0x0001FE, {0x11, 0x22, 0x33});  // wraps inside the page
    EXPECT_EQ(bench.read(0x0001FE, 2), (Bytes{0x11, 0x22}));
    EXPECT_EQ(bench.read(0x000100, 1), (Bytes{0x33}));
    bench.write_status(0x1C);  // stored, but nothing is protected
    bench.program(0x0F0000, {0x00});
    EXPECT_EQ(bench.read(0x0F0000, 1), (Bytes{0x00}));
    bench.erase(0x000000);
    EXPECT_EQ(bench.read(0x0001FE, 2), (Bytes{0xFF, 0xFF}));
}

}  // namespace
}  // namespace emu::test
