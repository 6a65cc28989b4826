// SPDX-License-Identifier: MIT
// The FT2232H's way towards the host, as the D2XX driver reads it. The driver keeps a bulk-IN
// request of the USB transfer size (FT_SetUSBParameters) pending at all times; a request ends
// when it is full, on a short packet, or when the read time-out cancels it, and only then are
// its bytes in host memory. The chip sends a packet of 510 data bytes (512 with its two status
// bytes) as soon as it holds them; what is left over waits for the latency timer, which counts
// from the last packet the chip sent and, when it expires, sends the partial packet or, with
// nothing to send, a packet of the status bytes alone. Either is short and ends the request. An
// idle chip therefore sends a status packet every period, and a reply that arrives at some
// moment waits between nothing and one period, by where the timer stands; a reply of whole
// packets inside a larger request waits a whole period after its last packet.
//
// Everything runs on the virtual clock and is deterministic: the timer's phase follows from the
// moment it was last set and the packets sent since. The traffic is worked out lazily, up to the
// time a caller asks about.
#ifndef HSFLASH_PLATFORM_EMU_USB_IN_PIPE_H
#define HSFLASH_PLATFORM_EMU_USB_IN_PIPE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/emu/headstage.h"
#include "platform/emu/virtual_clock.h"

namespace emu {

class UsbInPipe {
  public:
    static constexpr size_t kPacketData = 510;  // a 512-byte packet less two status bytes
    static constexpr uint32_t kPacketSize = 512;
    static constexpr uint32_t kDefaultRequest = 65536;  // the device's transfer size

    // An open: the timer starts now with `latency`, no request holds anything.
    void reset(Nanos now, Nanos latency);
    // FT_SetLatencyTimer: the traffic so far ran with the old period; the timer restarts now.
    void set_latency(Nanos now, Nanos latency, Headstage& source, std::deque<uint8_t>& host);
    // FT_SetUSBParameters' in size: the requests after the pending one are of this size (whole
    // packets; at least one).
    void set_request_size(uint32_t bytes);

    // Works out the traffic up to `until`: bytes that `source` sent by then leave the chip in
    // packets, and every request that ends puts its bytes into `host`.
    void run_until(Nanos until, Headstage& source, std::deque<uint8_t>& host);
    // Runs to the end of the next request that brings data, if one ends by `limit`: true with
    // the time it ended. False when none does: the traffic has then been worked out to `limit`.
    bool run_to_delivery(Nanos limit, Headstage& source, std::deque<uint8_t>& host, Nanos* ended);
    // The read time-out cancels the pending request at `at`: what it holds goes to `host`.
    void cancel(Nanos at, Headstage& source, std::deque<uint8_t>& host);
    // A purge: what the pending request holds is dropped.
    void purge();

    size_t held() const { return held_.size(); }  // bytes in the pending request
    Nanos time() const { return time_; }          // worked out up to here

  private:
    // One packet no later than `limit`, or a jump over idle periods; false when nothing happens
    // by then. *delivered: a request ended with data.
    bool step(Nanos limit, Headstage& source, std::deque<uint8_t>& host, bool* delivered);
    bool end_request(std::deque<uint8_t>& host);

    Nanos time_ = 0;
    Nanos last_packet_ = 0;  // where the latency timer last restarted
    Nanos latency_ = 16 * kMilli;
    uint32_t packets_per_request_ = kDefaultRequest / kPacketSize;
    uint32_t packets_ = 0;       // in the pending request
    std::vector<uint8_t> held_;  // the pending request's data bytes
};

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_USB_IN_PIPE_H
