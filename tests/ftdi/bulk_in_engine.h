// SPDX-License-Identifier: MIT
// The FT2232H's side of one bulk-IN endpoint, apart from USB and umockdev so that it can run on
// any clock: the USB-level model serves its requests with it on the steady clock, and the table
// that compares it with the emulator's reads runs it on a virtual one. The chip sends a full
// packet (510 data bytes after two status bytes) as soon as it holds one; what is left over, or
// a packet of the status bytes alone when nothing is, goes when the latency timer expires. The
// timer counts from the last packet sent (FTDI: it "counts from the last time data was sent back
// to the PC"), so an idle chip sends a status packet every period, and a request that was not
// pending at an expiry gets its packet when it comes. A short packet ends the request, and so
// does filling it.
#ifndef HSFLASH_TESTS_FTDI_BULK_IN_ENGINE_H
#define HSFLASH_TESTS_FTDI_BULK_IN_ENGINE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace ftdi_test {

class BulkInEngine {
  public:
    using Nanos = std::chrono::nanoseconds;
    static constexpr unsigned kPacket = 512;
    static constexpr unsigned kPacketData = kPacket - 2;
    static constexpr uint8_t kModemStatus = 0x31;  // the two bytes heading every packet
    static constexpr uint8_t kLineStatus = 0x60;

    // SET_LATENCY (and power-up): the timer restarts at `now` with its new period.
    void restart(Nanos now, unsigned latency_ms);

    // Serves one pending request of `length` bytes, `*actual` of them filled so far, submitted at
    // `submitted`, from `data` (null: nothing behind the endpoint) as the chip has by `now`.
    // Returns the time the request ended, or nothing while it is still pending. With
    // `silent_when_idle`, a request with nothing in it gets no status packet.
    std::optional<Nanos> serve(uint8_t* buffer, int length, int* actual, std::deque<uint8_t>* data,
                               Nanos submitted, Nanos now, bool silent_when_idle);

  private:
    Nanos latency_{std::chrono::milliseconds(16)};
    Nanos last_packet_{0};  // where the timer last restarted
};

}  // namespace ftdi_test

#endif  // HSFLASH_TESTS_FTDI_BULK_IN_ENGINE_H
