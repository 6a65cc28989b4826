// SPDX-License-Identifier: MIT
// Drives the emulated headstage the way a host would, through the D2XX calls and raw tunnel
// frames, so the tests see exactly what a program sees.
#ifndef HSFLASH_TESTS_EMU_EMU_TEST_SUPPORT_H
#define HSFLASH_TESTS_EMU_EMU_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "platform/emu/emulator.h"
#include "tests/support/flash_opcodes.h"

namespace emu_test {

using Bytes = std::vector<uint8_t>;

constexpr char kDescription[] = "Morvalentics MCU A";
constexpr uint8_t kReady = 0x25;

using namespace flash_opcodes;

// Element by element into reserved room: insert() and std::copy() onto a four-byte head make
// GCC 12 at -O2/-O3 report out-of-bounds copies inside libstdc++ that cannot happen.
inline Bytes joined(std::initializer_list<uint8_t> head, const Bytes& tail) {
    Bytes out;
    out.reserve(head.size() + tail.size());
    for (uint8_t b : head)
        out.push_back(b);
    for (uint8_t b : tail)
        out.push_back(b);
    return out;
}

inline Bytes frame(const Bytes& spi) {
    return joined(
        {0x59, 0xA6, static_cast<uint8_t>(spi.size() >> 8), static_cast<uint8_t>(spi.size())}, spi);
}

inline Bytes addressed(uint8_t opcode, uint32_t address, const Bytes& data = {}) {
    return joined({opcode, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                   static_cast<uint8_t>(address)},
                  data);
}

// One emulated device per test: configured from `cfg`, opened and brought to the point the
// program reaches after its handshake.
class Headstage : public ::testing::Test {
  protected:
    void TearDown() override {
        emu::set_observer({});
        if (handle_ != nullptr && emu::device_open())
            FT_Close(handle_);
    }

    // Open and set synchronous FIFO mode with the host's settings; no handshake yet.
    void open(const emu::DeviceConfig& config) {
        emu::configure(config);
        ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_),
                  FT_OK);
        ASSERT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_SYNC_FIFO), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(handle_, 100, 0), FT_OK);
        ASSERT_EQ(FT_SetLatencyTimer(handle_, 2), FT_OK);
        ASSERT_EQ(FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    }

    FT_STATUS write(const Bytes& bytes) {
        DWORD written = 0;
        Bytes copy = bytes;
        return FT_Write(handle_, copy.data(), static_cast<DWORD>(copy.size()), &written);
    }

    // Reads up to n bytes; status into *status when given.
    Bytes read(DWORD n, FT_STATUS* status = nullptr) {
        Bytes buf(n);
        DWORD got = 0;
        FT_STATUS s = FT_Read(handle_, buf.data(), n, &got);
        if (status != nullptr)
            *status = s;
        buf.resize(got);
        return buf;
    }

    DWORD queue() {
        DWORD rx = 0;
        FT_GetQueueStatus(handle_, &rx);
        return rx;
    }

    // Polls until something is waiting; false after max_polls (a broken device, not a hang).
    bool wait_for_bytes(int max_polls = 100000) {
        for (int i = 0; i < max_polls; ++i) {
            if (queue() > 0)
                return true;
        }
        return false;
    }

    // The host's wait: poll, read 255, until a read starts with the ready byte. Bounded so a
    // broken firmware fails the test instead of hanging it.
    int wait_ready(int max_reads = 20) {
        for (int reads = 1; reads <= max_reads; ++reads) {
            if (!wait_for_bytes())
                return -1;
            FT_STATUS status = FT_OK;
            Bytes got = read(255, &status);
            if (status == FT_OK && !got.empty() && got[0] == kReady)
                return reads;
        }
        return -1;
    }

    void start(const emu::DeviceConfig& config) {
        open(config);
        ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
        ASSERT_EQ(wait_ready(), 1);
    }

    // One tunnelled SPI transfer; returns the reply bytes that arrived.
    Bytes spi(const Bytes& bytes) {
        EXPECT_EQ(write(frame(bytes)), FT_OK);
        return read(static_cast<DWORD>(bytes.size()));
    }

    uint8_t status() {
        Bytes r = spi({kReadStatus, 0x00});
        return r.size() == 2 ? r[1] : 0xEE;
    }

    Bytes read_flash(uint32_t address, size_t n) {
        Bytes r = spi(addressed(kRead, address, Bytes(n, 0x00)));
        return r.size() == n + 4 ? Bytes(r.begin() + 4, r.end()) : Bytes{};
    }

    // Waits on the virtual clock (as the program does, by sleeping) until the chip is ready.
    bool wait_not_busy(int polls = 10000) {
        for (int i = 0; i < polls; ++i) {
            if ((status() & kStatusBusy) == 0)
                return true;
            Platform_Sleep(1);
        }
        return false;
    }

    FT_HANDLE handle_ = nullptr;
};

inline emu::DeviceConfig with_part(const char* part) {
    emu::DeviceConfig c;
    c.part = part;
    return c;
}

}  // namespace emu_test

#endif  // HSFLASH_TESTS_EMU_EMU_TEST_SUPPORT_H
