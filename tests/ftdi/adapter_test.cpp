// SPDX-License-Identifier: MIT
// The provider's D2XX behaviour through the real libftdi1 and libusb, against the FT2232H
// modelled at the USB level. Timing checks use real time with generous bounds: the read
// deadline is the behaviour under test.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/d2xx.h"
#include "tests/ftdi/ft2232h_model.h"

namespace ftdi_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The FPGA side of the FIFO as a script: bytes released to the host at given times, and a
// record of what the host sent.
class ScriptedPeer : public FifoPeer {
  public:
    void send_after(Clock::duration delay, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point at = Clock::now() + delay;
        for (uint8_t b : bytes)
            scheduled_.push_back({at, b});
    }
    void send_now(std::vector<uint8_t> bytes) { send_after(milliseconds(0), std::move(bytes)); }
    // One byte every `interval`, the first at once.
    void trickle(const std::vector<uint8_t>& bytes, milliseconds interval) {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point at = Clock::now();
        for (uint8_t b : bytes) {
            scheduled_.push_back({at, b});
            at += interval;
        }
    }
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int purges() {
        std::lock_guard<std::mutex> lock(mutex_);
        return purges_;
    }

    void from_host(std::span<const uint8_t> bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.insert(received_.end(), bytes.begin(), bytes.end());
    }
    size_t to_host(uint8_t* out, size_t max) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point now = Clock::now();
        size_t n = 0;
        while (n < max && !scheduled_.empty() && scheduled_.front().at <= now) {
            out[n++] = scheduled_.front().byte;
            scheduled_.pop_front();
        }
        return n;
    }
    void purge_to_host() override {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point now = Clock::now();
        while (!scheduled_.empty() && scheduled_.front().at <= now)
            scheduled_.pop_front();
        ++purges_;
    }

  private:
    struct Timed {
        Clock::time_point at;
        uint8_t byte;
    };
    std::mutex mutex_;
    std::deque<Timed> scheduled_;
    std::vector<uint8_t> received_;
    int purges_ = 0;
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

FT_STATUS open_named(const char* description, FT_HANDLE* handle) {
    return FT_OpenEx(const_cast<char*>(description), FT_OPEN_BY_DESCRIPTION, handle);
}

// The bridge opened and configured as the program's link set-up does it.
class ConfiguredBridge : public testing::Test {
  protected:
    void open(ModelConfig config = {}) {
        model_ = std::make_unique<Ft2232hModel>(config, peer_);
        ASSERT_EQ(open_named("Morvalentics MCU A", &handle_), FT_OK);
        ASSERT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_SYNC_FIFO), FT_OK);
        FT_STATUS status = FT_SetUSBParameters(handle_, 65536, 65536);
        status |= FT_SetFlowControl(handle_, FT_FLOW_RTS_CTS, 0, 0);
        status |= FT_SetChars(handle_, 0, 0, 0, 0);
        status |= FT_SetTimeouts(handle_, 100, 0);
        status |= FT_SetLatencyTimer(handle_, 2);
        status |= FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX);
        ASSERT_EQ(status, FT_OK);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            FT_SetBitMode(handle_, 0xFF, FT_BITMODE_RESET);
            FT_Close(handle_);
        }
    }
    // Reads until `n` bytes arrived or `limit` passed, in reads of at most `step`.
    std::vector<uint8_t> read_all(size_t n, size_t step, milliseconds limit = milliseconds(5000)) {
        std::vector<uint8_t> out;
        Clock::time_point end = Clock::now() + limit;
        while (out.size() < n && Clock::now() < end) {
            std::vector<uint8_t> buf(std::min(step, n - out.size()));
            DWORD got = 0;
            EXPECT_EQ(FT_Read(handle_, buf.data(), static_cast<DWORD>(buf.size()), &got), FT_OK);
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
        return out;
    }

    std::shared_ptr<ScriptedPeer> peer_ = std::make_shared<ScriptedPeer>();
    std::unique_ptr<Ft2232hModel> model_;
    FT_HANDLE handle_ = nullptr;
};

TEST(OpenByDescription, TheProductStringAndTheChannelLetterSelectTheInterface) {
    struct Case {
        const char* description;
        FT_STATUS status;
        uint16_t channel_index;  // wIndex of the vendor requests: 1 = A, 2 = B
    };
    const Case cases[] = {
        {"Morvalentics MCU A", FT_OK, 1},
        {"Morvalentics MCU B", FT_OK, 2},
        {"Morvalentics MCU", FT_DEVICE_NOT_FOUND, 0},    // a two-channel chip has no bare name
        {"Morvalentics MCU C", FT_DEVICE_NOT_FOUND, 0},  // the FT2232H has two channels
        {"morvalentics mcu A", FT_DEVICE_NOT_FOUND, 0},  // exact, case-sensitive
        {"Morvalentics MCU AA", FT_DEVICE_NOT_FOUND, 0},
        {"Other Bridge A", FT_DEVICE_NOT_FOUND, 0},
        {"", FT_DEVICE_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Ft2232hModel model({}, nullptr);  // afresh, with ftdi_sio bound to both channels
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(open_named(c.description, &handle), c.status);
        if (c.status != FT_OK) {
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        size_t before = model.vendor_requests().size();
        EXPECT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
        auto requests = model.vendor_requests();
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requests.back().index, c.channel_index);
        // ftdi_sio is detached from the opened channel only.
        EXPECT_FALSE(model.kernel_driver_bound(c.channel_index - 1u));
        EXPECT_TRUE(model.kernel_driver_bound(2u - c.channel_index));
        EXPECT_EQ(FT_Close(handle), FT_OK);
        EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);  // a closed handle is gone
    }
}

TEST(OpenByDescription, FailuresOtherThanNotFoundPointTheUserToTheSetUpText) {
    struct Case {
        const char* name;
        ModelConfig config;
        FT_STATUS status;
        const char* stderr_part;  // empty: nothing on standard error
    };
    ModelConfig busy;
    busy.claim_busy = true;
    ModelConfig uart;
    uart.channel_a_type = 0x00;
    ModelConfig unreadable;
    unreadable.product_unreadable = true;
    ModelConfig no_detach;
    no_detach.detach_denied = true;
    ModelConfig serial_b;
    serial_b.channel_b_type = 0x00;
    ModelConfig full_speed;
    full_speed.speed_mbps = 12;
    const Case cases[] = {
        {"interface held elsewhere", busy, FT_DEVICE_NOT_OPENED, "another program"},
        {"ftdi_sio may not be detached", no_detach, FT_DEVICE_NOT_OPENED,
         "can't detach the kernel driver"},
        {"product string unreadable", unreadable, FT_DEVICE_NOT_OPENED, "product string"},
        {"EEPROM not set to FIFO", uart, FT_OK, "not set to 245 FIFO"},
        {"channel B left a serial port", serial_b, FT_OK, "channel B of the FT2232H is not set"},
        {"a full-speed link", full_speed, FT_OK, "full-speed (USB 1.1) link"},
        {"EEPROM set to FIFO", ModelConfig{}, FT_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ft2232hModel model(c.config, nullptr);
        FT_HANDLE handle = nullptr;
        testing::internal::CaptureStderr();
        FT_STATUS status = open_named("Morvalentics MCU A", &handle);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        if (*c.stderr_part == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
            EXPECT_EQ(err.rfind("hsflash: ", 0), 0u) << err;
            EXPECT_NE(err.find("see README, Real hardware\n"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        if (handle != nullptr)
            FT_Close(handle);
    }
}

TEST(OpenByDescription, HsflashUsbIdNamesTheUsbIdsToLookForAndIsRefusedWhenMalformed) {
    ModelConfig config;
    config.product_id = 0x6011;
    Ft2232hModel model(config, nullptr);
    struct Case {
        const char* value;  // null: unset
        FT_STATUS status;
        bool refused;  // one line on standard error
    };
    const Case cases[] = {
        {nullptr, FT_DEVICE_NOT_FOUND, false},  // the default, 0403:6010
        {"", FT_DEVICE_NOT_FOUND, false},       // empty is unset
        {"0403:6010", FT_DEVICE_NOT_FOUND, false}, {"0403:6011", FT_OK, false},
        {"0403:601a", FT_DEVICE_NOT_FOUND, false}, {"0403:6011 ", FT_DEVICE_NOT_FOUND, true},
        {" 0403:6011", FT_DEVICE_NOT_FOUND, true}, {"403:6011", FT_DEVICE_NOT_FOUND, true},
        {"0403:06011", FT_DEVICE_NOT_FOUND, true}, {"0x0403:0x6011", FT_DEVICE_NOT_FOUND, true},
        {"0403-6011", FT_DEVICE_NOT_FOUND, true},  {"0403", FT_DEVICE_NOT_FOUND, true},
        {"0403:", FT_DEVICE_NOT_FOUND, true},      {"g403:6011", FT_DEVICE_NOT_FOUND, true},
        {"0000:6011", FT_DEVICE_NOT_FOUND, true},  // libftdi would take zero as "any"
        {"0403:0000", FT_DEVICE_NOT_FOUND, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? testing::Message() << "'" << c.value << "'"
                                        : testing::Message() << "unset");
        if (c.value != nullptr) {
            setenv("HSFLASH_USB_ID", c.value, 1);
        } else {
            unsetenv("HSFLASH_USB_ID");
        }
        FT_HANDLE handle = nullptr;
        testing::internal::CaptureStderr();
        FT_STATUS status = open_named("Morvalentics MCU A", &handle);
        std::string err = testing::internal::GetCapturedStderr();
        unsetenv("HSFLASH_USB_ID");
        EXPECT_EQ(status, c.status);
        if (c.refused) {
            EXPECT_EQ(err.rfind(std::string("hsflash: HSFLASH_USB_ID: '") + c.value + "'", 0), 0u)
                << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (handle != nullptr) {
            EXPECT_EQ(FT_Close(handle), FT_OK);
        }
    }
}

TEST_F(ConfiguredBridge, SetUpSendsTheChipTheRequestsOfSynchronousFifoMode) {
    open();
    struct Expected {
        uint8_t request;
        uint16_t value;
        uint16_t index;
    };
    // In order, among the others: mode reset then sync FIFO, RTS/CTS, no event or error
    // character, latency 2 ms, and both purges.
    const Expected expected[] = {
        {0x0B, 0x00FF, 1}, {0x0B, 0x40FF, 1}, {0x02, 0x0000, 0x0101}, {0x06, 0x0000, 1},
        {0x07, 0x0000, 1}, {0x09, 0x0002, 1}, {0x00, 0x0001, 1},      {0x00, 0x0002, 1},
    };
    auto requests = model_->vendor_requests();
    size_t at = 0;
    std::vector<Clock::time_point> times;
    for (const Expected& e : expected) {
        SCOPED_TRACE(testing::Message()
                     << "request 0x" << std::hex << int(e.request) << " value 0x" << e.value);
        while (at < requests.size() &&
               !(requests[at].request == e.request && requests[at].value == e.value &&
                 requests[at].index == e.index)) {
            ++at;
        }
        ASSERT_LT(at, requests.size()) << "not sent, or out of order";
        times.push_back(requests[at].at);
        ++at;
    }
    // The chip gets time to settle between the mode reset and synchronous FIFO mode.
    EXPECT_GE(times[1] - times[0], milliseconds(9));
    EXPECT_EQ(model_->bitmode(), FT_BITMODE_SYNC_FIFO);
    EXPECT_EQ(model_->latency_ms(), 2);

    // Closing steps: back to the default mode.
    EXPECT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_RESET), FT_OK);
    EXPECT_EQ(model_->bitmode(), FT_BITMODE_RESET);
}

TEST_F(ConfiguredBridge, SettingsOutsideWhatD2xxAcceptsAreInvalidParameters) {
    open();
    EXPECT_EQ(FT_SetLatencyTimer(handle_, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetLatencyTimer(handle_, 1), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetUSBParameters(handle_, 100, 65536), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetUSBParameters(handle_, 131072, 65536), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetFlowControl(handle_, 0x0800, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Purge(handle_, 4), FT_INVALID_PARAMETER);
    DWORD count = 0;
    EXPECT_EQ(FT_Read(handle_, nullptr, 4, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetQueueStatus(handle_, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(model_->latency_ms(), 2);  // nothing reached the chip
}

TEST_F(ConfiguredBridge, FifoDataFlowsOnlyInSynchronousFifoMode) {
    open();
    uint8_t frame[] = {0x59, 0xA6, 0x00, 0x01, 0x66};
    DWORD written = 0;
    EXPECT_EQ(FT_Write(handle_, frame, sizeof frame, &written), FT_OK);
    EXPECT_EQ(written, sizeof frame);
    EXPECT_EQ(peer_->received(), std::vector<uint8_t>(frame, frame + sizeof frame));

    ASSERT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_RESET), FT_OK);
    EXPECT_EQ(FT_Write(handle_, frame, sizeof frame, &written), FT_OK);
    EXPECT_EQ(peer_->received().size(), sizeof frame);
    EXPECT_EQ(model_->bytes_outside_fifo(), sizeof frame);
}

TEST_F(ConfiguredBridge, ReadFromAnIdleDeviceReturnsNothingOnceTheTimeOutHasPassed) {
    open();
    uint8_t buf[255];
    DWORD got = 99;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(elapsed, milliseconds(95));
    EXPECT_LT(elapsed, milliseconds(1500));
}

TEST_F(ConfiguredBridge, ReadReturnsAsSoonAsTheBytesHaveArrived) {
    open();
    ASSERT_EQ(FT_SetTimeouts(handle_, 3000, 0), FT_OK);
    peer_->send_after(milliseconds(40), {1, 2, 3, 4, 5});
    uint8_t buf[5] = {};
    DWORD got = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    auto elapsed = Clock::now() - start;
    ASSERT_EQ(got, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_GE(elapsed, milliseconds(35));
    EXPECT_LT(elapsed, milliseconds(1500));  // far from the 3 s time-out
}

TEST_F(ConfiguredBridge, ASilentIdleChipIsNoErrorAndTheReadDeadlineStillHolds) {
    // No status packets while idle: every USB transfer without data runs into libusb's time-out.
    ModelConfig config;
    config.silent_when_idle = true;
    open(config);
    DWORD queued = 99;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
    EXPECT_EQ(queued, 0u);

    uint8_t buf[255];
    DWORD got = 99;
    start = Clock::now();
    EXPECT_EQ(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(elapsed, milliseconds(95));
    EXPECT_LT(elapsed, milliseconds(1500));

    // Data still comes through, partial packets at the latency timer.
    peer_->send_after(milliseconds(30), {0x25, 1, 2});
    EXPECT_EQ(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), (std::vector<uint8_t>{0x25, 1, 2}));
}

TEST_F(ConfiguredBridge, ReadsEndingOnPacketBoundariesComeWholeWithoutWaitingForTheTimeOut) {
    open();
    ASSERT_EQ(FT_SetTimeouts(handle_, 3000, 0), FT_OK);
    // 510 data bytes fill a packet; 16320 fill a 16 KiB transfer exactly.
    for (size_t n : {size_t{509}, size_t{510}, size_t{1020}, size_t{16320}, size_t{16321}}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> sent = pattern(n);
        peer_->send_now(sent);
        std::vector<uint8_t> buf(n);
        DWORD got = 0;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(FT_Read(handle_, buf.data(), static_cast<DWORD>(n), &got), FT_OK);
        EXPECT_LT(Clock::now() - start, milliseconds(2000));
        EXPECT_EQ(got, n);
        EXPECT_EQ(buf, sent);
    }
}

// A reply of whole packets inside a larger request waits for the status packet that the latency
// timer sends a period after the last full one; with requests of one packet (the size --fast
// sets) every full packet ends its request, and the read, at once.
TEST_F(ConfiguredBridge, OnePacketRequestsEndAWholePacketReplyWithoutTheLatencyTimer) {
    open();
    ASSERT_EQ(FT_SetTimeouts(handle_, 3000, 0), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(handle_, 250), FT_OK);
    for (ULONG request : {ULONG{65536}, ULONG{512}}) {
        SCOPED_TRACE(request);
        ASSERT_EQ(FT_SetUSBParameters(handle_, request, 65536), FT_OK);
        std::vector<uint8_t> sent = pattern(1020);
        peer_->send_now(sent);
        std::vector<uint8_t> buf(sent.size());
        DWORD got = 0;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(FT_Read(handle_, buf.data(), static_cast<DWORD>(buf.size()), &got), FT_OK);
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(buf, sent);
        if (request == 512) {
            EXPECT_LT(elapsed, milliseconds(125));
        } else {
            EXPECT_GE(elapsed, milliseconds(200));
        }
    }
}

TEST_F(ConfiguredBridge, QueueStatusReturnsAtOnceWhileBytesTrickleIn) {
    open();
    std::vector<uint8_t> sent = pattern(1500);
    peer_->trickle(sent, milliseconds(1));  // 1.5 s of one byte per millisecond
    DWORD queued = 0;
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < 5; ++i) {
        Clock::time_point start = Clock::now();
        ASSERT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
        slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_LT(slowest, milliseconds(500));
    EXPECT_GT(queued, 0u);
    EXPECT_EQ(read_all(sent.size(), 255), sent);
}

TEST_F(ConfiguredBridge, AReadOfMoreThanTwoGibibytesStillReturnsWhatArrived) {
    open();
    // Address space only: pages the read does not touch are never backed.
    const size_t size = size_t{1} << 31 | 4096;
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    peer_->send_now({5, 6, 7});
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, mem, static_cast<DWORD>(size), &got), FT_OK);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + 3),
              (std::vector<uint8_t>{5, 6, 7}));
    munmap(mem, size);
}

// A reply that the chip sends in the last latency period before the read's deadline arrives in
// one USB transfer: the read hands out all of it or, when it came too late, none, and the next
// read gets it whole. Never a first byte now and the rest as the start of the next reply.
TEST_F(ConfiguredBridge, AReplyArrivingAtTheDeadlineIsNeverSplit) {
    open();
    const std::vector<uint8_t> reply = pattern(200);
    for (int release_us = 94000; release_us <= 104000; release_us += 500) {
        SCOPED_TRACE(release_us);
        peer_->send_after(std::chrono::microseconds(release_us), reply);
        std::vector<uint8_t> buf(reply.size());
        DWORD got = 0;
        ASSERT_EQ(FT_Read(handle_, buf.data(), static_cast<DWORD>(buf.size()), &got), FT_OK);
        if (got == 0) {
            ASSERT_EQ(FT_Read(handle_, buf.data(), static_cast<DWORD>(buf.size()), &got), FT_OK);
        }
        ASSERT_EQ(got, reply.size());
        EXPECT_EQ(buf, reply);
    }
}

TEST_F(ConfiguredBridge, ReadReturnsWhatArrivedWhenTheRestDoesNotComeInTime) {
    open();
    peer_->send_now({9, 8, 7});
    uint8_t buf[5] = {};
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(ConfiguredBridge, SurplusBytesStayQueuedForTheNextReadsInOrder) {
    open();
    // Larger than one USB transfer, so status bytes are stripped across many packets and
    // transfers, and read in sizes that split packets.
    std::vector<uint8_t> sent = pattern(40000);
    peer_->send_now(sent);
    std::vector<uint8_t> got;
    for (size_t step : {size_t{1}, size_t{7}, size_t{509}, size_t{4096}}) {
        std::vector<uint8_t> part = read_all(step, step);
        got.insert(got.end(), part.begin(), part.end());
    }
    // What libftdi holds must survive a change of the read chunk size.
    ASSERT_EQ(FT_SetUSBParameters(handle_, 4096, 4096), FT_OK);
    std::vector<uint8_t> rest = read_all(sent.size() - got.size(), 3000);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, sent);
}

TEST_F(ConfiguredBridge, QueueStatusCountsTheBytesAlreadyReceived) {
    open();
    DWORD queued = 99;
    EXPECT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
    EXPECT_EQ(queued, 0u);

    peer_->send_now(pattern(300));
    Clock::time_point end = Clock::now() + milliseconds(3000);
    while (queued < 300 && Clock::now() < end) {
        ASSERT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
    }
    EXPECT_EQ(queued, 300u);
    // Reading takes from the count, and the bytes are the ones counted.
    uint8_t buf[100];
    DWORD got = 0;
    ASSERT_EQ(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    ASSERT_EQ(got, 100u);
    EXPECT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
    EXPECT_EQ(queued, 200u);
    std::vector<uint8_t> sent = pattern(300);
    EXPECT_EQ(read_all(200, 200), std::vector<uint8_t>(sent.begin() + 100, sent.end()));
}

TEST_F(ConfiguredBridge, PurgeDropsWhatWasReceivedAndEmptiesTheChip) {
    open();
    peer_->send_now(pattern(50));
    DWORD queued = 0;
    Clock::time_point end = Clock::now() + milliseconds(3000);
    while (queued < 50 && Clock::now() < end)
        FT_GetQueueStatus(handle_, &queued);
    ASSERT_EQ(queued, 50u);
    int purges = peer_->purges();

    ASSERT_EQ(FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_GT(peer_->purges(), purges);
    EXPECT_EQ(FT_GetQueueStatus(handle_, &queued), FT_OK);
    EXPECT_EQ(queued, 0u);
    uint8_t buf[10];
    DWORD got = 99;
    EXPECT_EQ(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    EXPECT_EQ(got, 0u);
}

TEST_F(ConfiguredBridge, AStalledWriteFailsAfterItsTimeOutAndCountsWhatWentOut) {
    ModelConfig config;
    config.stall_out_after = 8192;
    open(config);
    ASSERT_EQ(FT_SetUSBParameters(handle_, 65536, 4096), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(handle_, 100, 300), FT_OK);
    std::vector<uint8_t> data = pattern(20000);
    DWORD written = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FT_Write(handle_, data.data(), static_cast<DWORD>(data.size()), &written),
              FT_IO_ERROR);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(written, 8192u);
    EXPECT_EQ(peer_->received(), std::vector<uint8_t>(data.begin(), data.begin() + 8192));
    EXPECT_GE(elapsed, milliseconds(250));
    EXPECT_LT(elapsed, milliseconds(3000));
}

// Without a write time-out (the program's setting) a headstage that stops taking data holds
// the write for as long as it does: after 10 s one line says so, and a stop request ends the
// write within about a second, with the bytes that went out counted.
TEST_F(ConfiguredBridge, AWriteWithoutTimeOutWaitsSaysSoAndEndsOnAStop) {
    ModelConfig config;
    config.stall_out_after = 20000;
    open(config);
    // Transfers of 4096 bytes: those before the stall end at once, so the wait counts from the
    // start.
    ASSERT_EQ(FT_SetUSBParameters(handle_, 65536, 4096), FT_OK);
    std::vector<uint8_t> data = pattern(200000);
    std::thread stop([] {
        std::this_thread::sleep_for(milliseconds(10600));
        Platform_RequestStop();
    });
    DWORD written = 0;
    testing::internal::CaptureStderr();
    Clock::time_point start = Clock::now();
    const FT_STATUS status =
        FT_Write(handle_, data.data(), static_cast<DWORD>(data.size()), &written);
    auto elapsed = Clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    stop.join();
    EXPECT_NE(status, FT_OK);
    EXPECT_GE(elapsed, milliseconds(10500));
    EXPECT_LT(elapsed, milliseconds(12500)) << "the stop ends the write within a second";
    const std::vector<uint8_t> received = peer_->received();
    EXPECT_GE(received.size(), 20000u);
    EXPECT_LT(received.size(), data.size());
    EXPECT_EQ(written, received.size()) << "every slice's bytes are counted";
    EXPECT_EQ(received, std::vector<uint8_t>(data.begin(), data.begin() + received.size()));
    EXPECT_EQ(err.rfind("hsflash: the headstage has not taken data for 10 s (", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(ConfiguredBridge, AfterAnUnplugEveryTransferIsAnIoError) {
    open();
    // Unplugged while a read is waiting for the device.
    std::thread unplug([this] {
        std::this_thread::sleep_for(milliseconds(30));
        model_->unplug();
    });
    ASSERT_EQ(FT_SetTimeouts(handle_, 2000, 0), FT_OK);
    uint8_t buf[16] = {};
    DWORD count = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(FT_Read(handle_, buf, sizeof buf, &count), FT_IO_ERROR);
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
    unplug.join();
    EXPECT_EQ(count, 0u);
    // Each failed transfer pauses before it returns, so that a caller polling without a pause
    // does not spin on a device that is gone.
    struct Call {
        const char* name;
        std::function<FT_STATUS()> call;
    };
    const Call calls[] = {
        {"FT_Write", [&] { return FT_Write(handle_, buf, sizeof buf, &count); }},
        {"FT_GetQueueStatus", [&] { return FT_GetQueueStatus(handle_, &count); }},
        {"FT_Read", [&] { return FT_Read(handle_, buf, sizeof buf, &count); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        count = 99;
        start = Clock::now();
        EXPECT_EQ(c.call(), FT_IO_ERROR);
        EXPECT_GE(Clock::now() - start, milliseconds(9));
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_RESET), FT_IO_ERROR);
    FT_Close(handle_);  // whatever it says, the handle is released
    EXPECT_EQ(FT_Close(handle_), FT_INVALID_HANDLE);
    handle_ = nullptr;
}

}  // namespace
}  // namespace ftdi_test
