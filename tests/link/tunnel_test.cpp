// SPDX-License-Identifier: MIT
// One SPI transfer through the headstage: the frame on the wire, the reply in resp, the retry
// on silence, and what each failure prints and leaves behind.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "link/diagnostics.h"
#include "link/spi_command.h"
#include "link/stop_request.h"
#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

using Fault = emu::TransferFault;

constexpr uint8_t kFill = 0xEE;  // resp before the call, to see what the call wrote
const Bytes kJedecRead = {0x9F, 0x00, 0x00, 0x00, 0x00};

// What the chip shifted out during the last chip-select cycle.
Bytes last_miso() {
    const std::vector<emu::SpiTransaction> spi = emu::spi_transactions();
    return spi.empty() ? Bytes{} : spi.back().miso;
}

Bytes framed(const Bytes& spi) {
    Bytes f(4 + spi.size());
    f[0] = 0x59;
    f[1] = 0xA6;
    f[2] = static_cast<uint8_t>(spi.size() >> 8);
    f[3] = static_cast<uint8_t>(spi.size());
    std::copy(spi.begin(), spi.end(), f.begin() + 4);
    return f;
}

// Read from address 0: opcode, three address bytes, filler.
Bytes page_read(size_t len) {
    Bytes cmd(len, 0x00);
    cmd[0] = 0x03;
    return cmd;
}

struct Transfer {
    std::string out;
    Bytes resp;
};

class TunnelTest : public LinkTest {
  protected:
    Transfer transfer(const Bytes& cmd, int32_t len = -2) {
        if (len == -2)
            len = static_cast<int32_t>(cmd.size());
        Transfer t;
        t.resp.assign(std::max<int32_t>(len, 1), kFill);
        t.out = console_of([&] { Spi_Command(cmd.data(), t.resp.data(), len); });
        return t;
    }
};

TEST_F(TunnelTest, FrameCarriesTheLengthHighByteFirstAndTheReplyLandsOppositeTheCommand) {
    const struct {
        size_t len;
        Bytes lengthBytes;
    } cases[] = {{5, {0x00, 0x05}}, {255, {0x00, 0xFF}}, {260, {0x01, 0x04}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        make_ready();
        const Bytes contents = hsflash_test::pattern(c.len);
        std::copy(contents.begin(), contents.end(), emu::chip().memory().begin());
        const Bytes cmd = c.len == 5 ? kJedecRead : page_read(c.len);

        const Transfer t = transfer(cmd);
        EXPECT_EQ(t.out, "");
        const std::vector<emu::TraceEvent> writes = calls_named("FT_Write");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].data, framed(cmd));
        EXPECT_EQ(Bytes(writes[0].data.begin() + 2, writes[0].data.begin() + 4), c.lengthBytes);
        const std::vector<emu::TraceEvent> reads = calls_named("FT_Read");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].args, std::vector<uint64_t>{c.len});
        EXPECT_EQ(g_link.BytesReceived, c.len);
        EXPECT_EQ(t.resp, last_miso());
        if (c.len == 5) {
            EXPECT_EQ(Bytes(t.resp.begin() + 1, t.resp.begin() + 4), (Bytes{0x9D, 0x60, 0x18}));
        } else {
            EXPECT_EQ(Bytes(t.resp.begin() + 4, t.resp.end()),
                      Bytes(contents.begin(), contents.end() - 4));
        }
        console_of(Link_Close);
    }
}

TEST_F(TunnelTest, SingleByteWithoutReplyBufferIsReadBackAndDropped) {
    make_ready();
    const uint8_t resetEnable = 0x66;
    EXPECT_EQ(console_of([&] { Spi_Command(&resetEnable, nullptr, 1); }), "");
    const std::vector<emu::TraceEvent> writes = calls_named("FT_Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, (Bytes{0x59, 0xA6, 0x00, 0x01, 0x66}));
    const std::vector<emu::TraceEvent> reads = calls_named("FT_Read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args, std::vector<uint64_t>{1});
    EXPECT_EQ(emu::spi_transactions().size(), 1u);
}

TEST_F(TunnelTest, SilenceIsRetriedWithTheSameFrameUntilTheReplyComes) {
    emu::DeviceConfig config;
    config.transfer_faults = {{Fault::Kind::NoReply, 1, 2}};
    make_ready(config);
    const Transfer t = transfer(kJedecRead);
    EXPECT_EQ(t.out, "No bytes received, retrying...\nNo bytes received, retrying...\n");
    const std::vector<emu::TraceEvent> writes = calls_named("FT_Write");
    ASSERT_EQ(writes.size(), 3u);
    for (const emu::TraceEvent& w : writes)
        EXPECT_EQ(w.data, framed(kJedecRead));
    EXPECT_EQ(calls_named("FT_Read").size(), 3u);
    // The lost frames never reached the chip; the reply is the one cycle's.
    EXPECT_EQ(emu::spi_transactions().size(), 1u);
    EXPECT_EQ(t.resp, last_miso());
    EXPECT_EQ(g_link.ftStatus, 0u);
}

// A command that must not run twice goes out once: silence, whether the frame was lost on the
// way or only its reply on the way back, ends the call with a failure and one added line.
TEST_F(TunnelTest, SendOnceNeverRepeatsAnUnansweredFrame) {
    Diag_SetProgramName("/usr/bin/hsflash");
    const struct {
        const char* what;
        Fault fault;
        size_t cycles;  // what the chip ran
    } cases[] = {
        {"frame lost", {Fault::Kind::NoReply, 1}, 0},
        {"reply lost", {Fault::Kind::LostReply, 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emu::DeviceConfig config;
        config.transfer_faults = {c.fault};
        make_ready(config);
        Bytes resp(5, kFill);
        uint8_t result = 9;
        std::string out, err;
        {
            hsflash_test::ConsoleCapture capture;
            result = Spi_CommandOnce(kJedecRead.data(), resp.data(), 5);
            capture.finish(&out, &err);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "hsflash: no reply to a transfer of 5 bytes; not sent again\n");
        EXPECT_EQ(calls_named("FT_Write").size(), 1u);
        EXPECT_EQ(emu::spi_transactions().size(), c.cycles);
        EXPECT_EQ(resp, Bytes(5, 0x00));
        EXPECT_EQ(g_link.TransferFailures, 1u);
        TearDown();
        g_link = {};
    }
    make_ready();
    Bytes resp(5, kFill);
    EXPECT_EQ(console_of([&] { EXPECT_EQ(Spi_CommandOnce(kJedecRead.data(), resp.data(), 5), 1); }),
              "");
    EXPECT_EQ(resp, last_miso());
}

TEST_F(TunnelTest, FailuresPrintOneLineEndTheCallAndLeaveWhatArrivedThenZeros) {
    const struct {
        const char* name;
        std::vector<Fault> faults;
        std::string out;
        size_t writes;
        size_t reads;
        Bytes resp;
        bool failedStatus;
    } cases[] = {
        {"short reply",
         {{Fault::Kind::ShortReply, 1, 3}},
         "Not all bytes received!\n",
         1,
         1,
         {0xFF, 0x9D, 0x60, 0x00, 0x00},
         false},
        {"write fails",
         {{Fault::Kind::WriteFails, 1}},
         "FT_Write() did not succeed!\n",
         1,
         0,
         Bytes(5, 0x00),
         true},
        {"write fails after silence",
         {{Fault::Kind::NoReply, 1, 1}, {Fault::Kind::WriteFails, 2}},
         "No bytes received, retrying...\nFT_Write() did not succeed!\n",
         2,
         1,
         Bytes(5, 0x00),
         true},
        {"read fails",
         {{Fault::Kind::ReadFails, 1}},
         "FT_Read() did not succeed!\n",
         1,
         1,
         Bytes(5, 0x00),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.transfer_faults = c.faults;
        make_ready(config);
        const Transfer t = transfer(kJedecRead);
        EXPECT_EQ(t.out, c.out);
        EXPECT_EQ(calls_named("FT_Write").size(), c.writes);
        EXPECT_EQ(calls_named("FT_Read").size(), c.reads);
        EXPECT_EQ(t.resp, c.resp);
        EXPECT_EQ(g_link.ftStatus != 0, c.failedStatus);
        // The status of the last library call, as the library gave it.
        ASSERT_FALSE(emu::calls().empty());
        EXPECT_EQ(g_link.ftStatus, emu::calls().back().status);
        // The link is left as it was: no purge, reset or reopen.
        for (const emu::TraceEvent& e : emu::calls())
            EXPECT_TRUE(e.name == "FT_Write" || e.name == "FT_Read") << e.name;
        console_of(Link_Close);
    }
}

// The transfer that reports how it went sends exactly what Spi_Command sends and prints the
// same lines; 1 only when the whole reply came back.
TEST_F(TunnelTest, CommandWholeSaysWhetherTheWholeReplyArrived) {
    const struct {
        const char* name;
        std::vector<Fault> faults;
        std::string out;
        uint8_t whole;
    } cases[] = {
        {"clean", {}, "", 1},
        {"silence, then the reply",
         {{Fault::Kind::NoReply, 1, 1}},
         "No bytes received, retrying...\n",
         1},
        {"short reply", {{Fault::Kind::ShortReply, 1, 3}}, "Not all bytes received!\n", 0},
        {"write fails", {{Fault::Kind::WriteFails, 1}}, "FT_Write() did not succeed!\n", 0},
        {"read fails", {{Fault::Kind::ReadFails, 1}}, "FT_Read() did not succeed!\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.transfer_faults = c.faults;
        make_ready(config);
        const Transfer plain = transfer(kJedecRead);
        const std::vector<emu::TraceEvent> plainCalls = emu::calls();
        console_of(Link_Close);

        make_ready(config);
        Bytes resp(5, kFill);
        uint8_t whole = 9;
        EXPECT_EQ(console_of([&] { whole = Spi_CommandWhole(kJedecRead.data(), resp.data(), 5); }),
                  c.out);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(resp, plain.resp);
        EXPECT_EQ(emu::calls().size(), plainCalls.size());
        console_of(Link_Close);
    }

    // A stop holds the transfer back: nothing is sent, the reply reads as zeros.
    make_ready();
    const size_t callsBefore = emu::calls().size();
    Stop_Request(2);
    Bytes resp(5, kFill);
    EXPECT_EQ(
        console_of([&] { EXPECT_EQ(Spi_CommandWhole(kJedecRead.data(), resp.data(), 5), 0); }), "");
    Stop_Clear();
    EXPECT_EQ(resp, Bytes(5, 0x00));
    EXPECT_EQ(emu::calls().size(), callsBefore);
}

// Reads the emulated headstage never gives: what the library placed and what it reported both
// count, each in its own way.
TEST_F(TunnelTest, ScriptedReadsDecideTheOutcomeByTheCountAndLeaveWhatWasPlaced) {
    const struct {
        const char* name;
        std::deque<ScriptedRead> reads;
        std::string out;
        size_t writes;
        Bytes resp;
    } cases[] = {
        {"failed read that placed two bytes",
         {{FT_IO_ERROR, {0xAB, 0xCD}, 0}},
         "FT_Read() did not succeed!\n",
         1,
         {0xAB, 0xCD, 0x00, 0x00, 0x00}},
        {"more reported than asked for",
         {{FT_OK, {1, 2, 3, 4, 5}, 6}},
         "Not all bytes received!\n",
         1,
         {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_ready();
        scripted_reads() = c.reads;
        const Transfer t = transfer(kJedecRead);
        EXPECT_EQ(t.out, c.out);
        EXPECT_TRUE(scripted_reads().empty());
        EXPECT_EQ(calls_named("FT_Write").size(), c.writes);
        EXPECT_EQ(t.resp, c.resp);
        EXPECT_EQ(g_link.ftStatus, c.reads.back().status);
        console_of(Link_Close);
    }
}

TEST_F(TunnelTest, LengthTheFrameCannotCarrySendsNothing) {
    const struct {
        int32_t len;
        std::string out;
    } cases[] = {
        {0, "SPI transfer of 0 bytes refused: the length must be 1 to 65535.\n"},
        {-1, "SPI transfer of -1 bytes refused: the length must be 1 to 65535.\n"},
        {65536, "SPI transfer of 65536 bytes refused: the length must be 1 to 65535.\n"},
    };
    make_ready();
    const Bytes cmd(65536, 0x05);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const Transfer t = transfer(cmd, c.len);
        EXPECT_EQ(t.out, c.out);
        EXPECT_TRUE(emu::calls().empty());
        // Zeroed where there are bytes to zero; untouched otherwise.
        const uint8_t expected = c.len > 0 ? 0x00 : kFill;
        EXPECT_TRUE(
            std::all_of(t.resp.begin(), t.resp.end(), [&](uint8_t b) { return b == expected; }));
    }
}

}  // namespace
}  // namespace linktest
