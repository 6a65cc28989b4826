// SPDX-License-Identifier: MIT
// Opening and configuring the bridge, the programming command, and the wait for the ready byte.
#include <string>
#include <vector>

#include "link/diagnostics.h"
#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

const char kWaitOutput[] = "\nWaiting for headstage...\nHeadstage detected\n";

TEST_F(LinkTest, OpenSetsSyncFifoModeAndTheFixedSettingsSilently) {
    emu::configure({});
    LinkOpenResult opened{};
    EXPECT_EQ(console_of([&] { opened = Link_Open(); }), "");
    EXPECT_EQ(opened, LinkOpenResult::Ready);
    EXPECT_EQ(g_link.ftStatus, 0u);

    const struct {
        const char* name;
        std::vector<uint64_t> args;
    } expected[] = {
        {"FT_OpenEx", {2}},
        {"FT_SetBitMode", {0xFF, 0x40}},
        {"FT_SetUSBParameters", {65536, 65536}},
        {"FT_SetFlowControl", {0x0100, 0, 0}},
        {"FT_SetChars", {0, 0, 0, 0}},
        {"FT_SetTimeouts", {100, 0}},
        {"FT_SetLatencyTimer", {2}},
        {"FT_Purge", {3}},
    };
    const std::vector<emu::TraceEvent> calls = emu::calls();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(calls[i].name, expected[i].name);
        EXPECT_EQ(calls[i].args, expected[i].args);
    }
    EXPECT_EQ(calls[0].text, "Morvalentics MCU A");
}

TEST_F(LinkTest, FailedConfigurationCallIsFoldedIntoTheStatus) {
    Diag_SetProgramName("hsflash");
    emu::DeviceConfig config;
    config.fail_config_call = "FT_SetFlowControl";
    emu::configure(config);
    LinkOpenResult opened{};
    EXPECT_EQ(console_of([&] { opened = Link_Open(); }),
              "hsflash: configuration call FT_SetFlowControl failed with status 4\n");
    EXPECT_EQ(opened, LinkOpenResult::OpenedNotReady);
    EXPECT_NE(g_link.ftStatus, 0u);
    // The calls after the failing one were still made.
    EXPECT_EQ(calls_named("FT_Purge").size(), 1u);
}

TEST_F(LinkTest, ProgrammingCommandIsThreeBytesInOneWriteAfterThePurge) {
    emu::configure({});
    console_of([] { Link_Open(); });
    uint8_t sent = 0;
    EXPECT_EQ(console_of([&] { sent = Link_SendProgrammingCommand(); }),
              "Sending headstage programming command... \n");
    EXPECT_EQ(sent, 1);

    const std::vector<emu::TraceEvent> calls = emu::calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].name, "FT_Purge");
    EXPECT_EQ(calls.back().name, "FT_Write");
    EXPECT_EQ(calls.back().data, (Bytes{0x55, 0xAA, 0xC3}));
}

TEST_F(LinkTest, WaitEndsOnlyWithAGoodReadThatBeginsWithTheReadyByte) {
    // A ready delay beyond the read time-out keeps the headstage's bursts in separate reads.
    const emu::Nanos kSlow = 150 * emu::kMilli;
    const struct {
        const char* name;
        emu::HeadstageConfig headstage;
        uint32_t failingReads;
        uint32_t silentPolls;
        size_t reads;  // handshake reads until the ready byte is accepted
    } cases[] = {
        {"ready byte alone", {}, 0, 0, 1},
        {"junk burst first", {kSlow, {0x00, 0x13, 0xFF}, false}, 0, 0, 2},
        {"junk and a ready byte in one read", {kSlow, {0x13}, true}, 0, 0, 2},
        {"failing reads that saw the ready byte", {}, 2, 0, 3},
        {"polls that find nothing", {}, 0, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.headstage = c.headstage;
        config.read_fail_during_wait = c.failingReads;
        config.silent_polls = c.silentPolls;
        emu::configure(config);
        g_link = {};
        console_of([] {
            Link_Open();
            Link_SendProgrammingCommand();
        });
        emu::clear_trace();

        EXPECT_EQ(console_of(Link_WaitForHeadstage), kWaitOutput);

        const std::vector<emu::TraceEvent> reads = calls_named("FT_Read");
        ASSERT_EQ(reads.size(), c.reads);
        for (size_t i = 0; i + 1 < reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            EXPECT_EQ(reads[i].args, std::vector<uint64_t>{255});
            EXPECT_TRUE(reads[i].status != 0 || reads[i].data.empty() || reads[i].data[0] != 0x25);
        }
        EXPECT_EQ(reads.back().status, 0u);
        ASSERT_FALSE(reads.back().data.empty());
        EXPECT_EQ(reads.back().data[0], 0x25);
        EXPECT_GE(calls_named("FT_GetQueueStatus").size(), c.silentPolls + c.reads);
        // Nothing goes to the flash during the wait.
        EXPECT_TRUE(calls_named("FT_Write").empty());
        EXPECT_EQ(emu::calls().back().name, "FT_Read");
        console_of(Link_Close);
    }
}

// Answers the emulated headstage never gives: a failed read that took the ready byte with it,
// a failed poll that leaves the old count standing, and then a read that delivers nothing.
TEST_F(LinkTest, WaitTakesNoStaleReadyByteAndOutlastsFailedPolls) {
    emu::configure({});
    console_of([] {
        Link_Open();
        Link_SendProgrammingCommand();
    });
    emu::clear_trace();
    scripted_polls() = {{FT_OK, 1}, {FT_IO_ERROR, std::nullopt}, {FT_OK, 0}, {FT_OK, 1}};
    scripted_reads() = {
        {FT_IO_ERROR, {0x25}, 1},  // seen, but the read failed
        {FT_OK, {}, 0},            // after the failed poll: nothing within the time-out
        {FT_OK, {0x25, 0x13}, 2},  // the ready byte
    };

    EXPECT_EQ(console_of(Link_WaitForHeadstage), kWaitOutput);
    EXPECT_TRUE(scripted_polls().empty());
    EXPECT_TRUE(scripted_reads().empty()) << "the wait ended before the good read";
    EXPECT_TRUE(emu::calls().empty());
}

TEST_F(LinkTest, CloseResetsTheBitModeThenCloses) {
    make_ready();
    EXPECT_EQ(console_of(Link_Close), "");
    const std::vector<emu::TraceEvent> calls = emu::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "FT_SetBitMode");
    EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{0xFF, 0x00}));
    EXPECT_EQ(calls[1].name, "FT_Close");
    EXPECT_FALSE(emu::device_open());
}

}  // namespace
}  // namespace linktest
