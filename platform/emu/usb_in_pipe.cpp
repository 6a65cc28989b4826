// SPDX-License-Identifier: MIT
#include "platform/emu/usb_in_pipe.h"

#include <algorithm>

namespace emu {

void UsbInPipe::reset(Nanos now, Nanos latency) {
    time_ = now;
    last_packet_ = now;
    latency_ = std::max<Nanos>(latency, 1);
    packets_per_request_ = kDefaultRequest / kPacketSize;
    packets_ = 0;
    held_.clear();
}

void UsbInPipe::set_latency(Nanos now, Nanos latency, Headstage& source,
                            std::deque<uint8_t>& host) {
    run_until(now, source, host);
    latency_ = std::max<Nanos>(latency, 1);
    last_packet_ = std::max(now, time_);
}

void UsbInPipe::set_request_size(uint32_t bytes) {
    packets_per_request_ = std::max<uint32_t>(1, bytes / kPacketSize);
}

bool UsbInPipe::end_request(std::deque<uint8_t>& host) {
    const bool data = !held_.empty();
    host.insert(host.end(), held_.begin(), held_.end());
    held_.clear();
    packets_ = 0;
    return data;
}

bool UsbInPipe::step(Nanos limit, Headstage& source, std::deque<uint8_t>& host, bool* delivered) {
    *delivered = false;
    const Nanos expiry = last_packet_ + latency_;
    // A full packet leaves as soon as its last byte is in the chip.
    if (const std::optional<Nanos> full = source.byte_time(kPacketData - 1)) {
        const Nanos at = std::max(*full, time_);
        if (at <= expiry && at <= limit) {
            const size_t before = held_.size();
            held_.resize(before + kPacketData);
            source.take(held_.data() + before, kPacketData, at);
            last_packet_ = time_ = at;
            if (++packets_ >= packets_per_request_)
                *delivered = end_request(host);
            return true;
        }
    }
    if (expiry > limit) {
        time_ = std::max(time_, limit);
        return false;
    }
    if (packets_ == 0) {
        // Idle periods, each ending an empty request with a status packet, go by in one jump up
        // to the last expiry before the next byte (or the limit).
        const std::optional<Nanos> next = source.next_byte_time();
        const Nanos until = next ? std::min(*next, limit) : limit;
        if (until > expiry) {
            const Nanos periods = (until - last_packet_ - 1) / latency_;
            last_packet_ += periods * latency_;
            time_ = last_packet_;
            return true;
        }
    }
    // The timer expires: the partial packet, or the status bytes alone, ends the request.
    const size_t n = std::min(source.available(expiry), kPacketData);
    const size_t before = held_.size();
    held_.resize(before + n);
    source.take(held_.data() + before, n, expiry);
    last_packet_ = time_ = expiry;
    *delivered = end_request(host);
    return true;
}

void UsbInPipe::run_until(Nanos until, Headstage& source, std::deque<uint8_t>& host) {
    bool delivered = false;
    while (step(until, source, host, &delivered)) {
    }
}

bool UsbInPipe::run_to_delivery(Nanos limit, Headstage& source, std::deque<uint8_t>& host,
                                Nanos* ended) {
    bool delivered = false;
    while (step(limit, source, host, &delivered)) {
        if (delivered) {
            *ended = time_;
            return true;
        }
    }
    return false;
}

void UsbInPipe::cancel(Nanos at, Headstage& source, std::deque<uint8_t>& host) {
    run_until(at, source, host);
    end_request(host);
}

void UsbInPipe::purge() {
    held_.clear();
    packets_ = 0;
}

}  // namespace emu
