// SPDX-License-Identifier: MIT
// FT_Purge against the modelled FT2232H: which of the chip's two buffers each mask empties, and
// which received bytes survive it. Built twice: over the purge calls of libftdi 1.5 and over the
// older ones that libftdi 1.4 has instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/d2xx.h"
#include "tests/ftdi/ft2232h_model.h"

namespace ftdi_test {
namespace {

constexpr uint8_t kSioReset = 0x00;

// Bytes waiting on the FPGA side, all ready at once.
class WaitingBytes : public FifoPeer {
  public:
    explicit WaitingBytes(std::vector<uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    void from_host(std::span<const uint8_t>) override {}
    size_t to_host(uint8_t* out, size_t max) override {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = std::min(max, bytes_.size());
        std::copy_n(bytes_.begin(), n, out);
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

  private:
    std::mutex mutex_;
    std::deque<uint8_t> bytes_;
};

TEST(Purge, EachMaskEmptiesItsOwnBuffersAndKeepsWhatATransmitPurgeDoesNotTouch) {
    struct Case {
        const char* name;
        ULONG mask;
        std::vector<uint16_t> reset_values;  // SIO_RESET 1: from the host, 2: towards it
        bool received_kept;
    };
    const Case cases[] = {
        {"receive", FT_PURGE_RX, {2}, false},
        {"transmit", FT_PURGE_TX, {1}, true},
        {"both", FT_PURGE_RX | FT_PURGE_TX, {1, 2}, false},
    };
    std::vector<uint8_t> sent;
    for (int i = 0; i < 50; ++i)
        sent.push_back(static_cast<uint8_t>(0xA0 + i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ft2232hModel model({}, std::make_shared<WaitingBytes>(sent));
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(
            FT_OpenEx(const_cast<char*>("Morvalentics MCU A"), FT_OPEN_BY_DESCRIPTION, &handle),
            FT_OK);
        ASSERT_EQ(FT_SetBitMode(handle, 0xFF, FT_BITMODE_SYNC_FIFO), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(handle, 100, 0), FT_OK);
        ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
        // One byte read: the other 49 came in the same transfer and wait in libftdi.
        uint8_t buf[100] = {};
        DWORD got = 0;
        ASSERT_EQ(FT_Read(handle, buf, 1, &got), FT_OK);
        ASSERT_EQ(got, 1u);

        size_t before = model.vendor_requests().size();
        EXPECT_EQ(FT_Purge(handle, c.mask), FT_OK);
        std::vector<uint16_t> resets;
        auto requests = model.vendor_requests();
        for (size_t i = before; i < requests.size(); ++i) {
            if (requests[i].request == kSioReset)
                resets.push_back(requests[i].value);
        }
        EXPECT_EQ(resets, c.reset_values);

        EXPECT_EQ(FT_Read(handle, buf, sizeof buf, &got), FT_OK);
        std::vector<uint8_t> after(buf, buf + got);
        EXPECT_EQ(after, c.received_kept ? std::vector<uint8_t>(sent.begin() + 1, sent.end())
                                         : std::vector<uint8_t>());
        FT_SetBitMode(handle, 0xFF, FT_BITMODE_RESET);
        FT_Close(handle);
    }
}

}  // namespace
}  // namespace ftdi_test
