// SPDX-License-Identifier: MIT
// The common command set of the parts: write latch, program, erase, read, busy timing, registers,
// reset and the scripted chip faults.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "tests/emu_chip/chip_bench.h"

namespace emu::test {
namespace {

// SST parts power up locked; clear the protection so the common tests can write.
void unlock(ChipBench& bench) {
    if (bench.chip.part().family != Family::Sst)
        return;
    bench.cycle({kEnableWriteStatus});
    bench.cycle({kWriteStatus, 0x00});
}

// One part of each program/erase flavour.
const char* const kEveryFamily[] = {"N25Q128A13",  "N25Q032A11", "IS25LP064", "SST25VF016B",
                                    "SST25VF064C", "W25X40",     "W25Q16"};
const char* const kPagePrograms[] = {"N25Q128A13", "IS25LP128", "SST25VF064C", "W25X40", "W25Q80"};

class EveryFamily : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Parts, EveryFamily, ::testing::ValuesIn(kEveryFamily));

class PagePart : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Parts, PagePart, ::testing::ValuesIn(kPagePrograms));

TEST_P(EveryFamily, WriteEnableLatchSetsAndClears) {
    ChipBench bench(GetParam());
    unlock(bench);
    EXPECT_EQ(bench.status() & kStatusWel, 0);
    bench.write_enable();
    EXPECT_EQ(bench.status() & kStatusWel, kStatusWel);
    bench.cycle({kWriteDisable});
    EXPECT_EQ(bench.status() & kStatusWel, 0);
    EXPECT_TRUE(bench.notes.empty());
}

TEST_P(EveryFamily, CompletedProgramEraseAndStatusWriteClearTheLatch) {
    ChipBench bench(GetParam());
    unlock(bench);
    struct Step {
        const char* what;
        Bytes command;
    };
    const Step steps[] = {{"program", addressed(kPageProgram, 0x000100, {0x00})},
                          {"erase", addressed(kSectorErase, 0x010000)},
                          {"status write", {kWriteStatus, 0x00}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        bench.write_enable();
        bench.cycle(step.command);
        bench.wait_ready();
        EXPECT_EQ(bench.status(), 0x00);
    }
    EXPECT_TRUE(bench.notes.empty());
}

TEST_P(EveryFamily, WritesWithoutTheLatchAreIgnoredAndNoted) {
    ChipBench bench(GetParam());
    unlock(bench);
    bench.program(0x000000, {0x00});
    const uint8_t status_before = bench.status();
    bench.notes.clear();

    bench.cycle(addressed(kPageProgram, 0x000200, {0x12}));
    bench.cycle(addressed(kSectorErase, 0x000000));
    bench.cycle({kWriteStatus, 0x04});
    EXPECT_FALSE(bench.chip.busy());
    EXPECT_EQ(bench.status(), status_before);
    EXPECT_EQ(bench.read(0x000000, 1), (Bytes{0x00}));
    EXPECT_EQ(bench.read(0x000200, 1), (Bytes{0xFF}));
    EXPECT_TRUE(bench.noted("page program at 0x000200 ignored: no write enable"));
    EXPECT_TRUE(bench.noted("erase at 0x000000 ignored: no write enable"));
    EXPECT_TRUE(bench.noted("status write ignored"));
}

TEST_P(EveryFamily, EraseSetsTheWhole64KiBBlockHoldingTheAddress) {
    ChipBench bench(GetParam());
    unlock(bench);
    for (uint32_t address : {0x00FFFFu, 0x010000u, 0x01FFFFu, 0x020000u})
        bench.chip.memory()[address] = 0x00;
    bench.erase(0x012345);
    EXPECT_EQ(bench.read(0x00FFFF, 1), (Bytes{0x00}));
    EXPECT_EQ(bench.read(0x010000, 1), (Bytes{0xFF}));
    EXPECT_EQ(bench.read(0x01FFFF, 1), (Bytes{0xFF}));
    EXPECT_EQ(bench.read(0x020000, 1), (Bytes{0x00}));
}

TEST_P(EveryFamily, ReadWrapsRoundTheArray) {
    ChipBench bench(GetParam());
    std::vector<uint8_t>& memory = bench.chip.memory();
    const uint32_t size = static_cast<uint32_t>(memory.size());
    memory[size - 2] = 0x01;
    memory[size - 1] = 0x02;
    memory[0] = 0x03;
    memory[1] = 0x04;
    EXPECT_EQ(bench.read(size - 2, 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
}

TEST_P(PagePart, ProgramOnlyClearsBitsAndWrapsInsideThePage) {
    ChipBench bench(GetParam());
    unlock(bench);
    bench.program(0x001000, {0xF0});
    bench.program(0x001000, {0x3C});
    EXPECT_EQ(bench.read(0x001000, 1), (Bytes{0x30}));

    bench.program(0x0020FE, {0xA1, 0xA2, 0xA3, 0xA4});
    EXPECT_EQ(bench.read(0x0020FE, 3), (Bytes{0xA1, 0xA2, 0xFF}));
    EXPECT_EQ(bench.read(0x002000, 3), (Bytes{0xA3, 0xA4, 0xFF}));
}

TEST_P(PagePart, MoreThanAPageKeepsTheLast256Bytes) {
    ChipBench bench(GetParam());
    unlock(bench);
    Bytes data(300);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(k * 7 + 1);
    bench.program(0x003010, data);
    const Bytes page = bench.read(0x003000, 256);
    for (size_t k = data.size() - 256; k < data.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(page[(0x10 + k) % 256], data[k]);
    }
    EXPECT_EQ(bench.read(0x003100, 1), (Bytes{0xFF}));
}

TEST(ByteProgram, SstBPartsProgramOnlyTheFirstByte) {
    for (const char* name : {"SST25VF040B", "SST25VF032B"}) {
        SCOPED_TRACE(name);
        ChipBench bench(name);
        unlock(bench);
        bench.program(0x001001, {0x5A, 0x00, 0x00});
        EXPECT_EQ(bench.read(0x001000, 4), (Bytes{0xFF, 0x5A, 0xFF, 0xFF}));
    }
}

TEST(CommandFraming, CommandsCutShortOrWithoutDataAreDropped) {
    ChipBench bench("W25Q16");
    bench.write_enable();
    bench.cycle({kPageProgram, 0x00, 0x10});         // two of three address bytes
    bench.cycle(addressed(kPageProgram, 0x000200));  // address, no data
    bench.cycle({kSectorErase, 0x01});               // erase without its full address
    bench.cycle({kWriteStatus});                     // status write without its value
    EXPECT_FALSE(bench.chip.busy());
    EXPECT_EQ(bench.status(), kStatusWel);  // nothing ran, so the latch is still set
    EXPECT_TRUE(bench.noted("page program cut short after 2 of 3 address bytes"));
    EXPECT_TRUE(bench.noted("page program at 0x000200 ignored: no data"));
    EXPECT_TRUE(bench.noted("erase cut short after 1 of 3 address bytes"));
    EXPECT_TRUE(bench.noted("status write ignored: no data"));
}

TEST(CommandFraming, UnknownOpcodesAndBytesWithoutSelectAreNotedOnly) {
    ChipBench bench("N25Q128A13");
    bench.write_enable();
    const Bytes miso = bench.cycle({0x20, 0x00, 0x00, 0x00});  // 4 KiB erase, not modelled
    EXPECT_EQ(miso, Bytes(4, 0xFF));
    EXPECT_EQ(bench.chip.exchange(kWriteDisable), 0xFF);
    EXPECT_EQ(bench.status(), kStatusWel);
    EXPECT_TRUE(bench.noted("unknown opcode 0x20 ignored"));
    EXPECT_TRUE(bench.noted("without chip select"));
}

// Busy times, datasheet-typical. The ISSI and Micron status writes must end well inside the
// ~2 ms the program leaves before its next unpolled Write Enable.
struct BusyCase {
    const char* part;
    const char* what;
    Bytes command;
    Nanos time;
};
const BusyCase kBusyCases[] = {
    {"N25Q128A13", "page program", addressed(kPageProgram, 0, {0}), 500 * kMicro},
    {"N25Q256A11", "sector erase", addressed(kSectorErase, 0), 700 * kMilli},
    {"N25Q064A13", "status write", {kWriteStatus, 0x00}, 1300 * kMicro},
    {"IS25LP128", "page program", addressed(kPageProgram, 0, {0}), 200 * kMicro},
    {"IS25LP064", "sector erase", addressed(kSectorErase, 0), 200 * kMilli},
    {"IS25LP128", "status write", {kWriteStatus, 0x00}, 2 * kMilli},
    {"IS25LP128", "function write", {kWriteFunction, 0x02}, 2 * kMilli},
    {"SST25VF016B", "byte program", addressed(kPageProgram, 0, {0}), 7 * kMicro},
    {"SST25VF080B", "sector erase", addressed(kSectorErase, 0), 18 * kMilli},
    {"SST25VF064C", "page program", addressed(kPageProgram, 0, {0}), 1500 * kMicro},
    {"SST25VF064C", "status write", {kWriteStatus, 0x00}, 0},
    {"W25X40", "page program", addressed(kPageProgram, 0, {0}), 1 * kMilli},
    {"W25Q16", "page program", addressed(kPageProgram, 0, {0}), 700 * kMicro},
    {"W25Q80", "sector erase", addressed(kSectorErase, 0), 150 * kMilli},
    {"W25Q16", "status write", {kWriteStatus, 0x00}, 10 * kMilli},
};

TEST(BusyTiming, BusyUntilTheEndTimeAndReadyAtIt) {
    for (const BusyCase& c : kBusyCases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.what);
        ChipBench bench(c.part);
        unlock(bench);
        bench.clock.advance(123 * kMicro);
        const Nanos start = bench.clock.now();
        bench.write_enable();
        bench.cycle(c.command);
        if (c.time == 0) {
            EXPECT_FALSE(bench.chip.busy());
            EXPECT_EQ(bench.chip.busy_until(), 0u);
            continue;
        }
        EXPECT_EQ(bench.chip.busy_until(), start + c.time);
        bench.clock.advance_to(start + c.time - 1);
        EXPECT_TRUE(bench.chip.busy());
        EXPECT_EQ(bench.status() & (kStatusBusy | kStatusWel),
                  kStatusBusy | kStatusWel);  // WEL drops at the end
        bench.clock.advance_to(start + c.time);
        EXPECT_FALSE(bench.chip.busy());
        EXPECT_EQ(bench.status() & (kStatusBusy | kStatusWel), 0);
        EXPECT_EQ(bench.chip.busy_until(), 0u);
    }
}

TEST(BusyTiming, ScaleMultipliesEveryBusyTime) {
    for (double scale : {2.5, 0.01, 0.0}) {
        SCOPED_TRACE(scale);
        ChipBench bench("N25Q128A13");
        bench.chip.set_busy_scale(scale);
        bench.erase(0);  // waits
        const Nanos erase_end = bench.clock.now();
        EXPECT_EQ(erase_end, static_cast<Nanos>(std::llround(700 * kMilli * scale)));
        bench.write_enable();
        bench.cycle(addressed(kPageProgram, 0, {0}));
        EXPECT_EQ(bench.chip.busy(), scale > 0);
        bench.wait_ready();
        EXPECT_EQ(bench.clock.now() - erase_end,
                  static_cast<Nanos>(std::llround(500 * kMicro * scale)));
    }
}

TEST_P(EveryFamily, WhileBusyOnlyStatusReadsAreServed) {
    ChipBench bench(GetParam());
    unlock(bench);
    bench.chip.memory()[0x020000] = 0x00;
    bench.write_enable();
    bench.cycle(addressed(kSectorErase, 0x000000));
    ASSERT_TRUE(bench.chip.busy());
    bench.notes.clear();

    bench.cycle({kWriteDisable});  // would clear the latch if it were served
    bench.write_enable();
    bench.cycle(addressed(kSectorErase, 0x020000));
    EXPECT_EQ(bench.read(0x020000, 2), (Bytes{0xFF, 0xFF}));  // not driven
    EXPECT_EQ(bench.cycle({kJedecId, 0, 0, 0}), Bytes(4, 0xFF));
    EXPECT_EQ(bench.cycle({kReadStatus, 0, 0}),
              (Bytes{0xFF, kStatusBusy | kStatusWel, kStatusBusy | kStatusWel}));
    EXPECT_TRUE(bench.noted("ignored 0x04 while busy"));
    EXPECT_TRUE(bench.noted("ignored 0x06 while busy"));
    EXPECT_TRUE(bench.noted("ignored 0xD8 while busy"));
    EXPECT_TRUE(bench.noted("ignored 0x03 while busy"));
    EXPECT_TRUE(bench.noted("ignored 0x9F while busy"));
    EXPECT_EQ(bench.notes.size(), 5u);

    bench.wait_ready();
    EXPECT_EQ(bench.status(), 0x00);
    bench.erase(0x020000);
    EXPECT_EQ(bench.read(0x020000, 1), (Bytes{0xFF}));
}

TEST(BusyTiming, StatusReadAcrossTheEndShowsEachByteCurrent) {
    ChipBench bench("IS25LP128");
    bench.write_enable();
    bench.cycle(addressed(kPageProgram, 0, {0}));
    bench.chip.select();
    bench.chip.exchange(kReadStatus);
    EXPECT_EQ(bench.chip.exchange(0), kStatusBusy | kStatusWel);
    bench.clock.advance(200 * kMicro);
    EXPECT_EQ(bench.chip.exchange(0), 0x00);
    bench.chip.deselect();
}

TEST(MicronFlagStatus, ShowsReadyAndIsServedWhileBusy) {
    ChipBench bench("N25Q064A11");
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x80);
    bench.write_enable();
    bench.cycle(addressed(kSectorErase, 0));
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x00);
    bench.wait_ready();
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x80);
    EXPECT_TRUE(bench.notes.empty());
}

struct StatusWriteCase {
    const char* part;
    uint8_t written;
    uint8_t expected;
};
// Only the writable bits change: WIP and WEL never, reserved bits never.
const StatusWriteCase kStatusWrites[] = {
    {"N25Q128A13", 0xFF, 0xFC},  {"N25Q032A13", 0xFF, 0xBC}, {"IS25LP128", 0xFF, 0xFC},
    {"W25X40", 0xFF, 0xBC},      {"W25Q16", 0xFF, 0xFC},     {"SST25VF016B", 0xFF, 0xBC},
    {"SST25VF064C", 0x43, 0x00},
};

TEST(StatusWrite, ChangesOnlyWritableBits) {
    for (const StatusWriteCase& c : kStatusWrites) {
        SCOPED_TRACE(c.part);
        ChipBench bench(c.part);
        unlock(bench);
        bench.write_status(c.written);
        EXPECT_EQ(bench.status(), c.expected);
    }
}

TEST(StatusWrite, NonVolatileBitsSurvivePowerCycleAndRoundTrip) {
    ChipBench bench("N25Q128A13");
    bench.chip.memory()[7] = 0x42;
    bench.write_status(0x5C);
    bench.write_enable();
    bench.cycle(addressed(kSectorErase, 0x100000));  // power lost mid-erase
    bench.chip.power_cycle();
    EXPECT_EQ(bench.status(), 0x5C);
    EXPECT_FALSE(bench.chip.busy());
    EXPECT_EQ(bench.chip.memory()[7], 0x42);
    EXPECT_EQ(bench.chip.nv_state().status, 0x5C);

    ChipBench fresh("N25Q128A13");
    fresh.chip.set_nv_state(bench.chip.nv_state());
    EXPECT_EQ(fresh.status(), 0x5C);
    fresh.chip.set_nv_state({0xFF, 0xFF});  // only the part's own bits are taken
    EXPECT_EQ(fresh.status(), 0xFC);
    EXPECT_EQ(fresh.chip.function_register(), 0x00);
}

TEST(IssiFunctionRegister, TopBottomBitIsOneTime) {
    ChipBench bench("IS25LP128");
    bench.cycle({kWriteFunction, 0x02});
    EXPECT_EQ(bench.chip.function_register(), 0x00);
    EXPECT_TRUE(bench.noted("function register write ignored: no write enable"));

    bench.write_enable();
    bench.cycle({kWriteFunction, 0x02});
    bench.wait_ready();
    EXPECT_EQ(bench.cycle({kReadFunction, 0, 0}), (Bytes{0xFF, 0x02, 0x02}));
    bench.write_enable();
    bench.cycle({kWriteFunction, 0x00});  // accepted, but a one-time bit stays set
    bench.wait_ready();
    EXPECT_EQ(bench.chip.function_register(), 0x02);
    EXPECT_EQ(bench.status(), 0x00);

    bench.chip.power_cycle();
    EXPECT_EQ(bench.chip.function_register(), 0x02);
    ChipBench fresh("IS25LP128");
    fresh.chip.set_nv_state(bench.chip.nv_state());
    EXPECT_EQ(fresh.cycle({kReadFunction, 0})[1], 0x02);
    fresh.write_enable();
    fresh.cycle({kWriteFunction, 0x00});
    fresh.wait_ready();
    EXPECT_EQ(fresh.chip.function_register(), 0x02);
}

TEST(IssiFunctionRegister, OnlyOneTimeBitsCanBeWritten) {
    ChipBench bench("IS25LP064");
    bench.write_enable();
    bench.cycle({kWriteFunction, 0xFF});  // suspend flags and the reserved bit are not writable
    bench.wait_ready();
    EXPECT_EQ(bench.chip.function_register(), 0xF2);
}

TEST(SoftReset, ResetEnableThenResetClearsVolatileState) {
    for (const char* name : {"N25Q256A13", "IS25LP128", "W25Q80"}) {
        SCOPED_TRACE(name);
        ChipBench bench(name);
        bench.write_status(0x1C);
        bench.write_enable();
        bench.cycle({kResetEnable});  // alone it changes nothing
        EXPECT_EQ(bench.status(), 0x1E);
        bench.cycle({kResetMemory});  // but the status read in between cancelled it
        EXPECT_EQ(bench.status(), 0x1E);
        EXPECT_TRUE(bench.noted("reset ignored"));
        bench.cycle({kResetEnable});
        bench.cycle({kResetMemory});
        EXPECT_EQ(bench.status(), 0x1C);
    }
}

TEST(SoftReset, PartsWithoutResetIgnoreTheResetEnable) {
    for (const char* name : {"SST25VF016B", "W25X40"}) {
        SCOPED_TRACE(name);
        ChipBench bench(name);
        bench.cycle({kResetEnable});
        EXPECT_TRUE(bench.noted("unknown opcode 0x66 ignored"));
    }
}

TEST(N25Q256, UpperHalfReachedByExtendedAddressOrFourByteMode) {
    ChipBench bench("N25Q256A13");
    bench.cycle({0xC5, 0x01});
    EXPECT_TRUE(bench.noted("extended address write ignored: no write enable"));
    bench.write_enable();
    bench.cycle({0xC5, 0x01});
    EXPECT_EQ(bench.status(), 0x00);  // the write clears the latch
    EXPECT_EQ(bench.cycle({0xC8, 0})[1], 0x01);
    bench.program(0x000010, {0x11});
    EXPECT_EQ(bench.chip.memory()[0x1000010], 0x11);
    EXPECT_EQ(bench.chip.memory()[0x0000010], 0xFF);
    EXPECT_EQ(bench.read(0x000010, 1), (Bytes{0x11}));

    bench.write_enable();
    bench.cycle({0xB7});
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x81);
    bench.write_enable();
    bench.cycle({kPageProgram, 0x01, 0x00, 0x00, 0x20, 0x22});
    bench.wait_ready();
    EXPECT_EQ(bench.chip.memory()[0x1000020], 0x22);
    EXPECT_EQ(bench.cycle({kRead, 0x01, 0x00, 0x00, 0x20, 0})[5], 0x22);
    bench.write_enable();
    bench.cycle({0xE9});
    EXPECT_EQ(bench.cycle({kReadFlagStatus, 0})[1], 0x80);
    // Native four-byte read works in either mode.
    EXPECT_EQ(bench.cycle({0x13, 0x01, 0x00, 0x00, 0x20, 0})[5], 0x22);
    bench.chip.power_cycle();  // back to the lower segment
    EXPECT_EQ(bench.read(0x000010, 1), (Bytes{0xFF}));
}

TEST(ChipFaults, StuckBusyAfterEraseNeverEnds) {
    ChipBench bench("N25Q128A13");
    bench.chip.faults().stuck_busy_after_erase = true;
    bench.program(0x000000, {0x00});  // programs still finish
    EXPECT_FALSE(bench.chip.busy());
    bench.write_enable();
    bench.cycle(addressed(kSectorErase, 0x010000));
    bench.clock.advance(3600 * kSecond);
    EXPECT_TRUE(bench.chip.busy());
    EXPECT_EQ(bench.status() & kStatusBusy, kStatusBusy);
    EXPECT_EQ(bench.chip.busy_until(), std::numeric_limits<Nanos>::max());
}

TEST(ChipFaults, StuckBusyAfterProgramNeverEnds) {
    ChipBench bench("W25Q16");
    bench.chip.faults().stuck_busy_after_program = true;
    bench.erase(0x000000);  // erases still finish
    EXPECT_FALSE(bench.chip.busy());
    bench.write_enable();
    bench.cycle(addressed(kPageProgram, 0x000000, {0x00}));
    bench.clock.advance(3600 * kSecond);
    EXPECT_EQ(bench.status() & kStatusBusy, kStatusBusy);
}

TEST(ChipFaults, LatchThatNeverSetsBlocksEveryWrite) {
    ChipBench bench("IS25LP128");
    bench.chip.faults().wel_never_sets = true;
    bench.write_enable();
    EXPECT_EQ(bench.status(), 0x00);
    bench.cycle(addressed(kPageProgram, 0x000000, {0x00}));
    EXPECT_EQ(bench.chip.memory()[0], 0xFF);
    EXPECT_TRUE(bench.noted("write enable ignored"));
    EXPECT_TRUE(bench.noted("no write enable"));
}

TEST(ChipFaults, ReadFlipsChangeOnlyWhatIsShiftedOut) {
    ChipBench bench("SST25VF016B");
    bench.chip.memory()[0x100] = 0x0F;
    bench.chip.faults().read_flips = {{0x100, 0x81}, {0x101, 0x01}, {0x101, 0x10}};
    EXPECT_EQ(bench.read(0x0FF, 4), (Bytes{0xFF, 0x8E, 0xEE, 0xFF}));
    EXPECT_EQ(bench.chip.memory()[0x100], 0x0F);
    EXPECT_EQ(bench.chip.memory()[0x101], 0xFF);
}

TEST(ForcedRegisters, ForcedBusyHoldsUntilForcedClear) {
    ChipBench bench("W25Q80");
    bench.chip.force_status(0x03);
    bench.clock.advance(3600 * kSecond);
    EXPECT_EQ(bench.status(), 0x03);
    bench.chip.force_status(0x02);
    EXPECT_EQ(bench.status(), 0x02);
    bench.erase(0x000000);
    EXPECT_EQ(bench.status(), 0x00);
}

}  // namespace
}  // namespace emu::test
