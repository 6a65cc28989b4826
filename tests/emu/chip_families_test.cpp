// SPDX-License-Identifier: MIT
// Each chip family as a host sees it through the bridge and the tunnel: identification, the
// write-enable latch, programming, erase, protection, status writes and busy time.
#include <algorithm>

#include "tests/emu/emu_test_support.h"

namespace emu_test {
namespace {

struct FamilyCase {
    const char* part;
    bool sst;               // status writes armed by EWSR, power-up fully protected
    bool byte_program;      // 0x02 programs one byte (SST B parts)
    uint8_t protect;        // a status value that protects one region
    uint32_t protected_at;  // inside that region
    uint32_t open_at;       // outside it
};

const FamilyCase kFamilies[] = {
    {"N25Q128A13", false, false, 0x3C, 0x000000, 0x400000},  // BP0-2 + bottom: lower 4 MiB
    {"IS25LP128", false, false, 0x1C, 0xC00000, 0x000000},   // BP0-2, top: upper 4 MiB
    {"SST25VF016B", true, true, 0x04, 0x1F0000, 0x000000},   // BP0: top 64 KiB
    {"SST25VF064C", true, false, 0x04, 0x7F0000, 0x000000},  // BP0: top 64 KiB
    {"W25Q16", false, false, 0x04, 0x1F0000, 0x000000},      // BP0, top: top 64 KiB
    {"W25X40", false, false, 0x04, 0x070000, 0x000000},
};

class ChipFamily : public Headstage, public ::testing::WithParamInterface<FamilyCase> {
  protected:
    void SetUp() override { start(with_part(GetParam().part)); }

    void write_status(uint8_t value) {
        spi({GetParam().sst ? kEnableWriteStatus : kWriteEnable});
        spi({kWriteStatus, value});
        ASSERT_TRUE(wait_not_busy());
    }

    // SST parts power up with every block protected.
    void unprotect() {
        if (GetParam().sst)
            write_status(0x00);
    }

    void program(uint32_t address, const Bytes& data) {
        if (GetParam().byte_program) {
            for (size_t i = 0; i < data.size(); ++i) {
                spi({kWriteEnable});
                spi(addressed(kPageProgram, address + static_cast<uint32_t>(i), {data[i]}));
                ASSERT_TRUE(wait_not_busy());
            }
            return;
        }
        spi({kWriteEnable});
        spi(addressed(kPageProgram, address, data));
        ASSERT_TRUE(wait_not_busy());
    }

    void erase(uint32_t address) {
        spi({kWriteEnable});
        spi(addressed(kSectorErase, address));
        ASSERT_TRUE(wait_not_busy());
    }
};

class Catalogue : public Headstage {};

TEST_F(Catalogue, EveryPartAnswersItsJedecBytes) {
    for (const emu::PartInfo& part : emu::part_catalogue()) {
        SCOPED_TRACE(part.name);
        ASSERT_NO_FATAL_FAILURE(start(with_part(part.name)));
        Bytes reply = spi({kJedecId, 0, 0, 0, 0});
        ASSERT_EQ(reply.size(), 5u);
        EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 4), Bytes(part.jedec, part.jedec + 3));
        ASSERT_EQ(FT_Close(handle_), FT_OK);
    }
}

TEST_P(ChipFamily, WriteEnableSetsTheLatchAndWriteDisableClearsIt) {
    EXPECT_EQ(status() & kStatusWel, 0);
    spi({kWriteEnable});
    EXPECT_EQ(status() & kStatusWel, kStatusWel);
    spi({kWriteDisable});
    EXPECT_EQ(status() & kStatusWel, 0);
}

TEST_P(ChipFamily, ProgrammingOnlyClearsBits) {
    unprotect();
    program(0x1000, {0xF0, 0x0F});
    program(0x1000, {0x3C, 0xFF});
    EXPECT_EQ(read_flash(0x1000, 3), (Bytes{0x30, 0x0F, 0xFF}));
}

TEST_P(ChipFamily, PageProgramWrapsInsideThePageOrProgramsOneByte) {
    unprotect();
    Bytes data(16);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    spi({kWriteEnable});
    spi(addressed(kPageProgram, 0x20F8, data));  // 8 bytes before the page end
    ASSERT_TRUE(wait_not_busy());
    const auto& mem = emu::chip().memory();
    if (GetParam().byte_program) {
        EXPECT_EQ(mem[0x20F8], 0xA0);
        EXPECT_EQ(mem[0x20F9], 0xFF);
        EXPECT_EQ(mem[0x2000], 0xFF);
        return;
    }
    EXPECT_EQ(Bytes(mem.begin() + 0x20F8, mem.begin() + 0x2100),
              Bytes(data.begin(), data.begin() + 8));
    EXPECT_EQ(Bytes(mem.begin() + 0x2000, mem.begin() + 0x2008),
              Bytes(data.begin() + 8, data.end()));
    EXPECT_EQ(mem[0x2100], 0xFF);  // the next page is not touched
}

TEST_P(ChipFamily, SectorEraseClearsTheWholeSectorAndNothingElse) {
    unprotect();
    program(0x10005, {0x00});
    program(0x1FFFF, {0x00});
    program(0x20000, {0x00});
    erase(0x11234);
    const auto& mem = emu::chip().memory();
    EXPECT_TRUE(std::all_of(mem.begin() + 0x10000, mem.begin() + 0x20000,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(mem[0x20000], 0x00);
}

TEST_P(ChipFamily, ProtectedSectorIsLeftUnchanged) {
    const FamilyCase& c = GetParam();
    unprotect();
    program(c.protected_at, {0x55});
    write_status(c.protect);
    ASSERT_EQ(status() & 0x7C, c.protect);

    erase(c.protected_at);
    program(c.protected_at + 1, {0x00});
    EXPECT_EQ(read_flash(c.protected_at, 2), (Bytes{0x55, 0xFF}));

    program(c.open_at, {0x12});
    EXPECT_EQ(read_flash(c.open_at, 1), Bytes{0x12});
}

TEST_P(ChipFamily, StatusWriteTakesEffectOnlyWhenArmed) {
    const FamilyCase& c = GetParam();
    const uint8_t before = status() & 0x7C;
    const uint8_t wanted = c.sst ? 0x00 : c.protect;  // SST starts protected: clear it
    spi({kWriteStatus, wanted});
    ASSERT_TRUE(wait_not_busy());
    EXPECT_EQ(status() & 0x7C, before) << "written without Write Enable / EWSR";
    write_status(wanted);
    EXPECT_EQ(status() & 0x7C, wanted);
}

TEST_P(ChipFamily, EraseKeepsTheChipBusyForItsSectorEraseTime) {
    unprotect();
    const emu::Nanos erase_time = emu::chip().part().timings.sector_erase;
    spi({kWriteEnable});
    spi(addressed(kSectorErase, 0));
    const emu::SpiTransaction erase_cycle = emu::spi_transactions().back();
    ASSERT_EQ(erase_cycle.mosi[0], kSectorErase);
    const emu::Nanos deselect =
        erase_cycle.time + erase_cycle.mosi.size() * emu::config().headstage.spi_byte_time;
    EXPECT_EQ(emu::chip().busy_until(), deselect + erase_time);

    auto sleep_until = [](emu::Nanos t, bool round_up) {
        emu::Nanos left = t - emu::clock().now();
        Platform_Sleep(
            static_cast<uint32_t>((left + (round_up ? emu::kMilli - 1 : 0)) / emu::kMilli));
    };
    sleep_until(deselect + erase_time - emu::kMilli, false);
    EXPECT_EQ(status() & kStatusBusy, kStatusBusy);
    sleep_until(deselect + erase_time + emu::kMilli, true);
    EXPECT_EQ(status() & kStatusBusy, 0);
}

TEST_P(ChipFamily, CommandsSentWhileBusyAreIgnored) {
    unprotect();
    spi({kWriteEnable});
    spi(addressed(kSectorErase, 0x30000));
    ASSERT_EQ(status() & kStatusBusy, kStatusBusy);
    spi({kWriteEnable});
    spi(addressed(kPageProgram, 0x40000, {0x00}));
    ASSERT_TRUE(wait_not_busy());
    EXPECT_EQ(status() & kStatusWel, 0);
    EXPECT_EQ(read_flash(0x40000, 1), Bytes{0xFF});
}

INSTANTIATE_TEST_SUITE_P(Parts, ChipFamily, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.part); });

class IssiFunctionRegister : public Headstage {};

TEST_F(IssiFunctionRegister, BottomBitIsOneTimeAndSurvivesPowerCycles) {
    start(with_part("IS25LP128"));
    auto function_register = [&] { return spi({kReadFunction, 0x00})[1]; };
    spi({kWriteFunction, 0x02});  // no Write Enable: ignored
    ASSERT_TRUE(wait_not_busy());
    EXPECT_EQ(function_register() & 0x02, 0);

    spi({kWriteEnable});
    spi({kWriteFunction, 0x02});
    ASSERT_TRUE(wait_not_busy());
    EXPECT_EQ(function_register() & 0x02, 0x02);

    spi({kWriteEnable});
    spi({kWriteFunction, 0x00});
    ASSERT_TRUE(wait_not_busy());
    EXPECT_EQ(function_register() & 0x02, 0x02) << "a one-time bit was cleared";

    ASSERT_EQ(FT_Close(handle_), FT_OK);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    EXPECT_EQ(emu::chip().function_register() & 0x02, 0x02);
}

}  // namespace
}  // namespace emu_test
