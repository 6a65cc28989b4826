// SPDX-License-Identifier: MIT
// What sets the SST25VF parts apart: locked at power-up, status writes armed by EWSR, and the
// auto-address-increment word program.
#include "tests/emu_chip/chip_bench.h"

namespace emu::test {
namespace {

TEST(SstPowerUp, EveryBlockIsProtectedUntilTheStatusIsCleared) {
    for (const char* name : {"SST25VF040B", "SST25VF016B", "SST25VF064C"}) {
        SCOPED_TRACE(name);
        ChipBench bench(name);
        const uint8_t locked = bench.status();
        EXPECT_EQ(locked, bench.chip.part().status_power_up);
        bench.chip.memory()[0] = 0x00;
        bench.erase(0x000000);
        EXPECT_EQ(bench.chip.memory()[0], 0x00);
        EXPECT_TRUE(bench.noted("erase of protected sector 0x000000 ignored"));

        bench.cycle({kEnableWriteStatus});
        bench.cycle({kWriteStatus, 0x00});
        EXPECT_EQ(bench.status(), 0x00);
        bench.erase(0x000000);
        EXPECT_EQ(bench.chip.memory()[0], 0xFF);

        // Volatile: back to locked after a power cycle, contents kept, nothing to save.
        bench.program(0x000000, {0x12});
        bench.chip.power_cycle();
        EXPECT_EQ(bench.status(), locked);
        EXPECT_EQ(bench.chip.memory()[0], 0x12);
        EXPECT_EQ(bench.chip.nv_state().status, 0x00);
        bench.chip.set_nv_state({0x00, 0x00});
        EXPECT_EQ(bench.status(), locked);
    }
    EXPECT_EQ(find_part("SST25VF016B")->status_power_up, 0x1C);
    EXPECT_EQ(find_part("SST25VF064C")->status_power_up, 0x3C);
}

TEST(SstStatusWrite, ArmedByEwsrJustBeforeOrByTheLatch) {
    struct Case {
        const char* what;
        std::vector<Bytes> before;
        bool accepted;
    };
    const Case cases[] = {
        {"EWSR just before", {{kEnableWriteStatus}}, true},
        {"write enable", {{kWriteEnable}}, true},
        {"write enable, then other cycles",
         {{kWriteEnable}, {kDisableBusyOutput}, {kReadStatus, 0}},
         true},
        {"EWSR, then a status read", {{kEnableWriteStatus}, {kReadStatus, 0}}, false},
        {"EWSR, then an empty cycle", {{kEnableWriteStatus}, {}}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChipBench bench("SST25VF032B");
        for (const Bytes& cycle : c.before)
            bench.cycle(cycle);
        bench.cycle({kWriteStatus, 0x04});
        EXPECT_EQ(bench.status(), c.accepted ? 0x04 : 0x1C);
        EXPECT_EQ(bench.noted("status write ignored: no write enable or EWSR"), !c.accepted);
    }
}

TEST(SstStatusWrite, EwsrArmsOneWriteOnly) {
    ChipBench bench("SST25VF080B");
    bench.cycle({kEnableWriteStatus});
    bench.cycle({kWriteStatus, 0x00});
    bench.cycle({kWriteStatus, 0x1C});
    EXPECT_EQ(bench.status(), 0x00);
}

class WordProgram : public ::testing::Test {
  protected:
    ChipBench bench{"SST25VF016B"};
    void SetUp() override {
        bench.cycle({kEnableWriteStatus});
        bench.cycle({kWriteStatus, 0x00});
        bench.write_enable();
    }
    void pass_word_time() { bench.clock.advance(7 * kMicro); }
};

TEST_F(WordProgram, FirstWordForcesA0ThenWordsFollowWithoutAddress) {
    bench.cycle(addressed(kWordProgram, 0x001001, {0x11, 0x22}));
    EXPECT_TRUE(bench.chip.in_word_program());
    EXPECT_EQ(bench.status(), kStatusWordProgram | kStatusWel | kStatusBusy);
    pass_word_time();
    EXPECT_EQ(bench.status(), kStatusWordProgram | kStatusWel);

    bench.cycle({kWordProgram, 0x33, 0x44});
    pass_word_time();
    bench.cycle({kWordProgram, 0x55, 0x66});
    pass_word_time();
    bench.cycle({kWriteDisable});
    EXPECT_FALSE(bench.chip.in_word_program());
    EXPECT_EQ(bench.status(), 0x00);
    EXPECT_EQ(bench.read(0x000FFF, 8), (Bytes{0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF}));
    EXPECT_TRUE(bench.notes.empty());
}

TEST_F(WordProgram, OnlyWordStatusAndWriteDisableAreServedInTheMode) {
    bench.cycle(addressed(kWordProgram, 0x000000, {0x00, 0x00}));
    pass_word_time();
    bench.notes.clear();
    for (const Bytes& other : {Bytes{kWriteEnable}, Bytes{kJedecId, 0, 0, 0},
                               addressed(kRead, 0, {0}), addressed(kPageProgram, 0x000100, {0x00}),
                               Bytes{kWriteStatus, 0x1C}, addressed(kSectorErase, 0)}) {
        SCOPED_TRACE(static_cast<int>(other[0]));
        EXPECT_EQ(bench.cycle(other), Bytes(other.size(), 0xFF));
    }
    EXPECT_EQ(bench.notes.size(), 6u);
    EXPECT_TRUE(bench.noted("ignored 0x03 during word program"));
    EXPECT_TRUE(bench.chip.in_word_program());
    EXPECT_EQ(bench.chip.memory()[0x000100], 0xFF);
    EXPECT_EQ(bench.chip.memory()[0x000000], 0x00);

    bench.cycle({kWordProgram, 0x12, 0x34});
    EXPECT_EQ(bench.chip.memory()[0x000002], 0x12);
}

TEST_F(WordProgram, WordsDuringTheWordTimeOrShortOfDataAreDropped) {
    bench.cycle(addressed(kWordProgram, 0x000010, {0x01, 0x02}));
    bench.cycle({kWordProgram, 0x03, 0x04});  // still busy with the first word
    EXPECT_TRUE(bench.noted("ignored 0xAD while busy"));
    pass_word_time();
    bench.cycle({kWordProgram, 0x05});  // one data byte only
    EXPECT_TRUE(bench.noted("word program at 0x000012 ignored: 1 data bytes"));
    bench.cycle({kWordProgram, 0x07, 0x08});
    pass_word_time();
    bench.cycle({kWriteDisable});
    EXPECT_EQ(bench.read(0x000010, 5), (Bytes{0x01, 0x02, 0x07, 0x08, 0xFF}));
}

TEST_F(WordProgram, ModeEndsAtTheTopOfUnprotectedMemory) {
    bench.cycle({kWriteDisable});
    bench.cycle({kEnableWriteStatus});
    bench.cycle({kWriteStatus, 0x04});  // the top 64 KiB protected
    bench.write_enable();
    bench.cycle(addressed(kWordProgram, 0x1EFFFC, {0x01, 0x02}));
    pass_word_time();
    bench.cycle({kWordProgram, 0x03, 0x04});
    pass_word_time();
    EXPECT_FALSE(bench.chip.in_word_program());
    EXPECT_EQ(bench.status(), 0x04);          // AAI and WEL dropped with the mode
    bench.cycle({kWordProgram, 0x05, 0x06});  // now taken as a new first cycle, address and all
    EXPECT_TRUE(bench.noted("word program cut short after 2 of 3 address bytes"));
    EXPECT_FALSE(bench.chip.in_word_program());
    EXPECT_EQ(bench.read(0x1EFFFC, 6), (Bytes{0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF}));
}

TEST_F(WordProgram, FirstWordAimedAtProtectedMemoryIsIgnored) {
    bench.cycle({kWriteDisable});
    bench.cycle({kEnableWriteStatus});
    bench.cycle({kWriteStatus, 0x04});
    bench.write_enable();
    bench.cycle(addressed(kWordProgram, 0x1F0000, {0x00, 0x00}));
    EXPECT_FALSE(bench.chip.in_word_program());
    EXPECT_FALSE(bench.chip.busy());
    EXPECT_EQ(bench.chip.memory()[0x1F0000], 0xFF);
    EXPECT_TRUE(bench.noted("word program at 0x1F0000 ignored: protected"));
}

TEST_F(WordProgram, BusyOutputHidesTheStatusInsideTheMode) {
    bench.cycle({kEnableBusyOutput});
    bench.write_enable();
    bench.cycle(addressed(kWordProgram, 0x000000, {0x00, 0x00}));
    pass_word_time();
    EXPECT_EQ(bench.cycle({kReadStatus, 0})[1], 0xFF);
    EXPECT_TRUE(bench.noted("busy output enabled"));
    bench.cycle({kWriteDisable});
    bench.cycle({kDisableBusyOutput});
    EXPECT_EQ(bench.status(), 0x00);
}

TEST(WordProgramParts, OnlyTheBPartsHaveIt) {
    ChipBench bench("SST25VF064C");
    bench.cycle({kEnableWriteStatus});
    bench.cycle({kWriteStatus, 0x00});
    bench.write_enable();
    bench.cycle(addressed(kWordProgram, 0x000000, {0x00, 0x00}));
    EXPECT_FALSE(bench.chip.in_word_program());
    EXPECT_EQ(bench.chip.memory()[0], 0xFF);
    EXPECT_TRUE(bench.noted("unknown opcode 0xAD ignored"));
}

}  // namespace
}  // namespace emu::test
