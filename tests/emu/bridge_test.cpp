// SPDX-License-Identifier: MIT
// The emulated FT2232H: opening by description, settings, synchronous FIFO mode, purge, read
// time-outs and the cost of each transfer on the virtual clock, and the trace it keeps.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/emu/emu_test_support.h"
#include "tests/support/os_process.h"

namespace emu_test {
namespace {

using emu::kMicro;
using emu::kMilli;
using emu::Nanos;

bool noted(const std::string& fragment) {
    for (const emu::TraceEvent& e : emu::trace()) {
        if (e.kind == emu::TraceEvent::Kind::Note && e.name.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct OpenCase {
    const char* name;
    std::optional<std::string> attached;  // the device's description; nullopt: none attached
    const char* asked;
    DWORD flags;
    FT_STATUS expected;
};

TEST(OpenByDescription, OnlyTheExactDescriptionWithTheDescriptionFlagOpens) {
    const std::string standard = kDescription;
    const OpenCase cases[] = {
        {"exact", standard, kDescription, FT_OPEN_BY_DESCRIPTION, FT_OK},
        {"prefix", standard, "Morvalentics MCU", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"trailing space", standard, "Morvalentics MCU A ", FT_OPEN_BY_DESCRIPTION,
         FT_DEVICE_NOT_FOUND},
        {"other case", standard, "morvalentics mcu a", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"serial-number flag", standard, kDescription, FT_OPEN_BY_SERIAL_NUMBER,
         FT_DEVICE_NOT_FOUND},
        {"another bridge", std::string("FT2232H Dual"), kDescription, FT_OPEN_BY_DESCRIPTION,
         FT_DEVICE_NOT_FOUND},
        {"another bridge by its name", std::string("FT2232H Dual"), "FT2232H Dual",
         FT_OPEN_BY_DESCRIPTION, FT_OK},
        {"nothing attached", std::nullopt, kDescription, FT_OPEN_BY_DESCRIPTION,
         FT_DEVICE_NOT_FOUND},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.description = c.attached;
        emu::configure(config);
        FT_HANDLE h = nullptr;
        std::string asked = c.asked;
        EXPECT_EQ(FT_OpenEx(asked.data(), c.flags, &h), c.expected);
        EXPECT_EQ(emu::device_open(), c.expected == FT_OK);
        if (c.expected == FT_OK) {
            EXPECT_EQ(FT_Close(h), FT_OK);
        }
    }
}

class Bridge : public Headstage {};

TEST_F(Bridge, OneOpenAtATimeAndOnlyItsHandleIsAccepted) {
    open({});
    FT_HANDLE second = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &second),
              FT_DEVICE_NOT_OPENED);
    int other = 0;
    DWORD rx = 0;
    EXPECT_EQ(FT_GetQueueStatus(&other, &rx), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Close(nullptr), FT_INVALID_HANDLE);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle_, 2), FT_INVALID_HANDLE) << "handle used after close";
    EXPECT_EQ(FT_Close(handle_), FT_INVALID_HANDLE);
    EXPECT_EQ(emu::calls().back().name, "FT_Close");
    EXPECT_EQ(emu::calls().back().status, FT_INVALID_HANDLE) << "refused calls are traced too";
}

TEST_F(Bridge, OpeningPowersTheHeadstageUp) {
    start({});
    spi({kWriteEnable});
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    EXPECT_FALSE(emu::headstage().programming_mode());
    EXPECT_EQ(emu::chip().status() & kStatusWel, 0);
}

TEST_F(Bridge, CallsAreTracedWithTheirArgumentsAndStatus) {
    open({});
    EXPECT_EQ(FT_SetUSBParameters(handle_, 65536, 65536), FT_OK);
    EXPECT_EQ(FT_SetFlowControl(handle_, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetChars(handle_, 0, 0, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle_, 1), FT_INVALID_PARAMETER);  // below the FT2232H's 2 ms
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    Platform_Sleep(50);

    struct Expected {
        const char* name;
        std::vector<uint64_t> args;
        FT_STATUS status;
    };
    const Expected expected[] = {
        {"FT_OpenEx", {FT_OPEN_BY_DESCRIPTION}, FT_OK},
        {"FT_SetBitMode", {0xFF, 0x40}, FT_OK},
        {"FT_SetTimeouts", {100, 0}, FT_OK},
        {"FT_SetLatencyTimer", {2}, FT_OK},
        {"FT_Purge", {3}, FT_OK},
        {"FT_SetUSBParameters", {65536, 65536}, FT_OK},
        {"FT_SetFlowControl", {0x0100, 0, 0}, FT_OK},
        {"FT_SetChars", {0, 0, 0, 0}, FT_OK},
        {"FT_SetLatencyTimer", {1}, FT_INVALID_PARAMETER},
        {"FT_Write", {3}, FT_OK},
    };
    const auto calls = emu::calls();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(calls[i].name, expected[i].name);
        EXPECT_EQ(calls[i].args, expected[i].args);
        EXPECT_EQ(calls[i].status, expected[i].status);
    }
    EXPECT_EQ(calls[0].text, kDescription);
    EXPECT_EQ(calls.back().data, (Bytes{0x55, 0xAA, 0xC3}));
    EXPECT_EQ(emu::sleeps(), std::vector<uint32_t>{50});
    EXPECT_EQ(emu::format_event(calls[0]),
              "0.000000000 call FT_OpenEx(\"Morvalentics MCU A\", 2) = 0");
}

// A path or serial in an event keeps its event on one line of the trace file.
TEST_F(Bridge, TraceLineShowsControlCharactersEscaped) {
    emu::TraceEvent note{
        .kind = emu::TraceEvent::Kind::Note, .time = 0, .name = "image 'a\nb\x1b[2J' saved"};
    EXPECT_EQ(emu::format_event(note), "0.000000000 note image 'a\\nb\\x1b[2J' saved");
    emu::TraceEvent open{
        .kind = emu::TraceEvent::Kind::Call, .time = 0, .name = "FT_OpenEx", .text = "HS\t1A"};
    EXPECT_EQ(emu::format_event(open), "0.000000000 call FT_OpenEx(\"HS\\t1A\") = 0");
}

TEST_F(Bridge, TraceFileGetsOneLinePerEventAndTheRunTimeLast) {
    const std::string dir = hsflash_test::make_temp_dir("emu-trace-");
    const std::string path = dir + "/trace.log";
    emu::DeviceConfig c;
    c.trace_path = path;
    std::vector<std::string> observed;
    emu::set_observer([&](const emu::TraceEvent& e) { observed.push_back(emu::format_event(e)); });
    start(c);
    spi({kJedecId, 0, 0, 0, 0});
    Platform_Sleep(7);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    const Nanos end = emu::clock().now();

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, observed);
    ASSERT_EQ(lines.size(), emu::trace().size());
    EXPECT_NE(lines.back().find("virtual time " + std::to_string(end) + " ns"), std::string::npos);
    bool spi_line = false, sleep_line = false;
    for (const auto& l : lines) {
        spi_line |= l.find(" spi mosi 9F 00 00 00 00 miso ") != std::string::npos;
        sleep_line |= l.find(" sleep 7 ms") != std::string::npos;
    }
    EXPECT_TRUE(spi_line);
    EXPECT_TRUE(sleep_line);
    in.close();  // Windows removes no open file
    // Written in binary: one line feed per line on every system.
    std::ifstream raw(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(raw), {}};
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    raw.close();
    emu::configure({});  // lets go of the trace file: Windows removes no open file
    std::filesystem::remove_all(dir);
}

TEST_F(Bridge, DataMovesOnlyInSynchronousFifoMode) {
    open({});
    for (UCHAR mode : {UCHAR{FT_BITMODE_RESET}, UCHAR{0x01}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ASSERT_EQ(FT_SetBitMode(handle_, 0xFF, mode), FT_OK);
        Bytes command{0x55, 0xAA, 0xC3};
        DWORD written = 0;
        EXPECT_EQ(FT_Write(handle_, command.data(), 3, &written), FT_OK);
        EXPECT_EQ(written, 3u);
        EXPECT_FALSE(emu::headstage().programming_mode());
        Platform_Sleep(100);
        EXPECT_EQ(queue(), 0u);
        const Nanos before = emu::clock().now();
        EXPECT_TRUE(read(1).empty());
        EXPECT_EQ(emu::clock().now() - before, 100 * kMilli) << "the read waits out its time-out";
    }
    ASSERT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_SYNC_FIFO), FT_OK);
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    EXPECT_EQ(wait_ready(), 1);
}

TEST_F(Bridge, PurgeDropsWhatHasArrivedButNotWhatIsStillToCome) {
    open({});
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    ASSERT_EQ(FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX), FT_OK);  // ready byte not yet sent
    ASSERT_EQ(wait_ready(), 1);

    ASSERT_EQ(write(frame({kJedecId, 0, 0, 0, 0})), FT_OK);
    ASSERT_TRUE(wait_for_bytes()) << "the reply reaches host memory at the timer's expiry";
    ASSERT_EQ(queue(), 5u);
    ASSERT_EQ(FT_Purge(handle_, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(queue(), 5u) << "a transmit purge leaves received bytes";
    ASSERT_EQ(FT_Purge(handle_, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(queue(), 0u);
    EXPECT_TRUE(read(5).empty());
}

struct ReadCase {
    const char* name;
    ULONG timeout_ms;
    ULONG request;  // the USB request size set (0: the default of 64 KiB)
    size_t reply;   // bytes of the frame sent first (0: none)
    DWORD asked;
    size_t got;
    bool to_expiry;  // `cost` counts from the latency timer's next expiry, not the read's start
    Nanos cost;      // virtual time the read takes
    bool noted_endless;
};

// The latency timer was set at time 0 (the emulator's clock starts with the open) and nothing
// but short packets has gone since, so it expires on the grid of its period.
Nanos next_expiry(Nanos t, Nanos period) {
    return (t + period - 1) / period * period;
}

TEST_F(Bridge, ReadReturnsWhenItsRequestEndsOrWhenItsTimeOutRunsOut) {
    constexpr Nanos kLatency = 2 * kMilli;
    constexpr Nanos kByte = 25;  // the default FIFO byte time
    // clang-format off
    const ReadCase cases[] = {
        {"short reply: the partial packet at the timer's expiry", 100, 0, 5, 5, 5, true, 5 * kByte, false},
        {"short: waits out the time-out", 100, 0, 5, 8, 5, false, 100 * kMilli, false},
        {"nothing: waits out the time-out", 100, 0, 0, 1, 0, false, 100 * kMilli, false},
        {"one whole packet in a large request: the status packet a period later", 100, 0, 510, 510, 510, false, kLatency + 510 * kByte, false},
        {"a packet and a part: the part a period after the packet", 100, 0, 600, 600, 600, false, kLatency + 600 * kByte, false},
        {"one whole packet in a one-packet request: at once", 100, 512, 510, 510, 510, false, 510 * kByte, false},
        {"two whole packets in one-packet requests: at once", 100, 512, 1020, 1020, 1020, false, 1020 * kByte, false},
        {"eight whole packets fill a 4 KiB request: at once", 100, 4096, 4080, 4080, 4080, false, 4080 * kByte, false},
        {"a part in one-packet requests: still the timer", 100, 512, 600, 600, 600, false, kLatency + 600 * kByte, false},
        {"no time-out, short: returns what there is", 0, 0, 5, 8, 5, true, 0, true},
        {"no time-out, nothing: returns at once", 0, 0, 0, 1, 0, false, 0, true},
    };
    // clang-format on
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start({}));
        ASSERT_EQ(FT_SetTimeouts(handle_, c.timeout_ms, 0), FT_OK);
        if (c.request != 0) {
            ASSERT_EQ(FT_SetUSBParameters(handle_, c.request, 65536), FT_OK);
        }
        if (c.reply > 0) {
            Bytes read_cmd = addressed(kRead, 0, Bytes(c.reply - 4, 0));
            if (c.reply == 5)
                read_cmd = {kJedecId, 0, 0, 0, 0};
            ASSERT_EQ(write(frame(read_cmd)), FT_OK);
        }
        const Nanos before = emu::clock().now();
        const Nanos from = c.to_expiry ? next_expiry(before, kLatency) : before;
        EXPECT_EQ(read(c.asked).size(), c.got);
        EXPECT_EQ(emu::clock().now() - from, c.cost);
        EXPECT_EQ(noted("no read time-out"), c.noted_endless);
        ASSERT_EQ(FT_Close(handle_), FT_OK);
    }
}

TEST_F(Bridge, BytesSentAfterTheTimeOutWaitForTheNextRead) {
    emu::DeviceConfig c;
    c.headstage.ready_delay = 150 * kMilli;
    open(c);
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    EXPECT_TRUE(read(1).empty());  // 100 ms pass, the ready byte comes at 150
    EXPECT_EQ(read(1), Bytes{kReady});
}

TEST_F(Bridge, PollsAndTransfersAdvanceTheVirtualClock) {
    emu::DeviceConfig c;
    c.headstage.ready_delay = 20 * kMilli;
    open(c);
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    const Nanos commanded = emu::clock().now();
    int polls = 0;
    while (queue() == 0 && polls < 100000)
        ++polls;
    // The ready byte leaves the headstage 20 ms after the command and the chip at the latency
    // timer's next expiry, at 22 ms on its 2 ms grid; every poll costs a microframe.
    const Nanos delivered = next_expiry(commanded + 20 * kMilli, 2 * kMilli);
    const Nanos microframe = 125 * kMicro;
    EXPECT_EQ(polls, static_cast<int>((delivered - commanded + microframe - 1) / microframe) - 1);
    EXPECT_EQ(emu::clock().now() - commanded, Nanos(polls + 1) * microframe);
    ASSERT_EQ(read(255).size(), 1u);

    // A write costs its bytes on the FIFO; the frame's SPI cycle follows on the headstage.
    const Nanos before = emu::clock().now();
    ASSERT_EQ(write(frame({kJedecId, 0, 0, 0, 0})), FT_OK);
    EXPECT_EQ(emu::clock().now() - before, 9 * 25 + 5 * emu::config().headstage.spi_byte_time);
}

// Several frames in one write run one after another and their replies come back in order;
// what piles up beyond the bridge's 4 KiB while the host is not reading is lost, and noted.
TEST_F(Bridge, BatchedFramesReplyInOrderWithinTheReceiveBuffer) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    Bytes batch;
    for (int i = 0; i < 3; ++i) {
        const Bytes f = frame({kJedecId, 0, 0, 0, 0});
        batch.insert(batch.end(), f.begin(), f.end());
    }
    ASSERT_EQ(write(batch), FT_OK);
    const Bytes replies = read(15);
    ASSERT_EQ(replies.size(), 15u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Bytes(replies.begin() + 5 * i + 1, replies.begin() + 5 * i + 4),
                  Bytes(emu::chip().part().jedec, emu::chip().part().jedec + 3));
    EXPECT_FALSE(noted("receive buffer full"));

    // Two reads of 3000 bytes without a read between them: 6000 bytes for a 4096-byte buffer.
    const Bytes big = frame(addressed(kRead, 0, Bytes(2996, 0)));
    ASSERT_EQ(write(big), FT_OK);
    ASSERT_EQ(write(big), FT_OK);
    EXPECT_TRUE(noted("receive buffer full: 1904 reply bytes lost"));
    EXPECT_EQ(read(6000).size(), 4096u);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
}

}  // namespace
}  // namespace emu_test
