// SPDX-License-Identifier: MIT
#include "tests/ftdi/bulk_in_engine.h"

#include <algorithm>
#include <cstring>

namespace ftdi_test {
namespace {

void put_packet(uint8_t* buffer, int* actual, std::deque<uint8_t>* data, size_t n) {
    uint8_t* out = buffer + *actual;
    out[0] = BulkInEngine::kModemStatus;
    out[1] = BulkInEngine::kLineStatus;
    if (n > 0) {
        std::copy_n(data->begin(), n, out + 2);
        data->erase(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(n));
    }
    *actual += static_cast<int>(n + 2);
}

}  // namespace

void BulkInEngine::restart(Nanos now, unsigned latency_ms) {
    latency_ = std::chrono::milliseconds(std::max(latency_ms, 1u));
    last_packet_ = now;
}

std::optional<BulkInEngine::Nanos> BulkInEngine::serve(uint8_t* buffer, int length, int* actual,
                                                       std::deque<uint8_t>* data, Nanos submitted,
                                                       Nanos now, bool silent_when_idle) {
    const int room = length / static_cast<int>(kPacket) * static_cast<int>(kPacket);
    while (data != nullptr && data->size() >= kPacketData && *actual < room) {
        put_packet(buffer, actual, data, kPacketData);
        last_packet_ = now;
    }
    if (room == 0 || *actual == room)
        return now;
    const Nanos expiry = last_packet_ + latency_;
    if (now < expiry)
        return std::nullopt;
    const size_t n = data != nullptr ? std::min<size_t>(data->size(), kPacketData) : 0;
    if (n == 0 && *actual == 0 && silent_when_idle)
        return std::nullopt;
    put_packet(buffer, actual, data, n);
    // Sent at the expiry, or when the request came if none was pending then.
    last_packet_ = std::max(submitted, expiry);
    return last_packet_;
}

}  // namespace ftdi_test
