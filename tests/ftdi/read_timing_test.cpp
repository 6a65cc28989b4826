// SPDX-License-Identifier: MIT
// The USB-level model's chip and the emulator's bridge, fed the same reply at the same moment
// and read the same way, must end each read at the same time: the model's bulk-IN engine is
// driven as the D2XX driver drives a bridge (a request of the USB transfer size always pending,
// the next one submitted as one ends) on a virtual clock, the emulator through FT_Write and
// FT_Read with free FIFO and SPI bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "platform/emu/emulator.h"
#include "tests/ftdi/bulk_in_engine.h"

namespace {

using emu::kMicro;
using emu::kMilli;
using emu::Nanos;

struct TimingCase {
    const char* name;
    ULONG request;  // the USB request size
    UCHAR latency_ms;
    size_t reply;  // bytes the headstage sends (0: none)
    Nanos phase;   // when they are sent, after the latency timer's last expiry
    DWORD asked;   // what the read asks for
    ULONG timeout_ms;
};

struct ReadEnd {
    Nanos after;  // when the read returned, from the moment the reply was sent
    size_t got;
};

// The timer's expiries before the reply: well past any handshake.
constexpr uint64_t kPeriodsBefore = 60;

// The engine, read as D2XX reads: from the timer's restart at 0, one request always pending.
ReadEnd model_read(const TimingCase& c) {
    using ftdi_test::BulkInEngine;
    constexpr Nanos kStep = 1 * kMicro;  // every time in the table is a whole number of these
    const Nanos period = Nanos{c.latency_ms} * kMilli;
    const Nanos sent = kPeriodsBefore * period + c.phase;
    const Nanos deadline = sent + Nanos{c.timeout_ms} * kMilli;
    BulkInEngine chip;
    chip.restart(BulkInEngine::Nanos(0), c.latency_ms);
    std::deque<uint8_t> fifo;
    std::vector<uint8_t> request(c.request);
    int actual = 0;
    Nanos submitted = 0;
    size_t host = 0;  // data bytes in host memory since the reply was sent
    auto deliver = [&] {
        for (int packet = 0; packet < actual; packet += BulkInEngine::kPacket)
            host += static_cast<size_t>(std::min<int>(actual - packet, BulkInEngine::kPacket) - 2);
        actual = 0;
    };
    for (Nanos t = 0;; t += kStep) {
        if (t == sent)
            fifo.insert(fifo.end(), c.reply, 0xA5);
        // A request that ends is followed by the next at once, which may end at once too.
        while (const auto ended =
                   chip.serve(request.data(), static_cast<int>(request.size()), &actual, &fifo,
                              BulkInEngine::Nanos(submitted), BulkInEngine::Nanos(t), false)) {
            submitted = static_cast<Nanos>(ended->count());
            if (t >= sent) {
                deliver();
                if (host >= c.asked)
                    return {submitted - sent, std::min<size_t>(host, c.asked)};
            } else {
                actual = 0;
            }
        }
        if (t >= sent && t >= deadline) {
            deliver();  // the time-out cancels the pending request
            return {deadline - sent, std::min<size_t>(host, c.asked)};
        }
    }
}

// The emulator: open, handshake, then the reply's frame at its moment and one read.
ReadEnd emulator_read(const TimingCase& c) {
    emu::DeviceConfig config;
    config.usb_byte_time = 0;
    config.headstage.spi_byte_time = 0;
    config.headstage.ready_delay = 1 * kMilli;
    emu::configure(config);
    FT_HANDLE h = nullptr;
    char description[] = "Morvalentics MCU A";
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(FT_SetBitMode(h, 0xFF, FT_BITMODE_SYNC_FIFO), FT_OK);
    EXPECT_EQ(FT_SetUSBParameters(h, c.request, 65536), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(h, c.timeout_ms, 0), FT_OK);
    const Nanos restart = emu::clock().now();
    EXPECT_EQ(FT_SetLatencyTimer(h, c.latency_ms), FT_OK);
    uint8_t command[] = {0x55, 0xAA, 0xC3};
    DWORD n = 0;
    EXPECT_EQ(FT_Write(h, command, sizeof command, &n), FT_OK);
    uint8_t ready = 0;
    EXPECT_EQ(FT_Read(h, &ready, 1, &n), FT_OK);
    EXPECT_EQ(ready, 0x25);

    const Nanos sent = restart + kPeriodsBefore * Nanos{c.latency_ms} * kMilli + c.phase;
    EXPECT_LT(emu::clock().now(), sent) << "the handshake ends before the reply's moment";
    emu::clock().advance_to(sent);
    if (c.reply > 0) {
        // A Read command of the reply's length (a status read for the shortest).
        std::vector<uint8_t> frame{0x59, 0xA6, static_cast<uint8_t>(c.reply >> 8),
                                   static_cast<uint8_t>(c.reply)};
        frame.push_back(c.reply >= 4 ? 0x03 : 0x05);
        frame.resize(4 + c.reply, 0x00);
        EXPECT_EQ(FT_Write(h, frame.data(), static_cast<DWORD>(frame.size()), &n), FT_OK);
    }
    EXPECT_EQ(emu::clock().now(), sent);
    std::vector<uint8_t> buffer(c.asked);
    DWORD got = 0;
    EXPECT_EQ(FT_Read(h, buffer.data(), c.asked, &got), FT_OK);
    const ReadEnd end{emu::clock().now() - sent, got};
    FT_Close(h);
    return end;
}

TEST(ReadTiming, TheUsbModelAndTheEmulatorEndEveryReadAtTheSameTime) {
    constexpr Nanos us = kMicro;
    // clang-format off
    const TimingCase cases[] = {
        {"one byte just after an expiry",          65536, 2,  1,    10 * us,   1,    100},
        {"one byte just before an expiry",         65536, 2,  1,    1990 * us, 1,    100},
        {"a page's reply, half a period in",       65536, 2,  260,  1000 * us, 260,  100},
        {"a page's reply at a 16 ms timer",        65536, 16, 260,  3000 * us, 260,  100},
        {"one byte short of a packet",             65536, 2,  509,  500 * us,  509,  100},
        {"one whole packet in a large request",    65536, 2,  510,  500 * us,  510,  100},
        {"one whole packet and one byte",          65536, 2,  511,  500 * us,  511,  100},
        {"eight whole packets in a large request", 65536, 2,  4080, 1500 * us, 4080, 100},
        {"eight whole packets fill a 4 KiB request", 4096, 2, 4080, 1500 * us, 4080, 100},
        {"whole packets in one-packet requests",   512,   2,  2040, 700 * us,  2040, 100},
        {"a partial tail in one-packet requests",  512,   2,  1100, 700 * us,  1100, 100},
        {"a short reply in one-packet requests",   512,   2,  100,  700 * us,  100,  100},
        {"fewer bytes than asked: the time-out",   65536, 2,  5,    300 * us,  8,    100},
        {"whole packets, fewer than asked",        512,   2,  1020, 300 * us,  1500, 20},
        {"nothing: the time-out",                  65536, 2,  0,    300 * us,  1,    100},
        {"part of the reply asked for",            65536, 2,  1020, 300 * us,  600,  100},
    };
    // clang-format on
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadEnd model = model_read(c);
        const ReadEnd emulator = emulator_read(c);
        EXPECT_EQ(emulator.got, model.got);
        EXPECT_EQ(emulator.after, model.after)
            << "model " << model.after / us << " us, emulator " << emulator.after / us << " us";
    }
}

}  // namespace
