// SPDX-License-Identifier: MIT
// The headstage's bytes on their way to the host, each with the virtual time it is sent: the
// bytes in one ring, the times once per run of bytes sent together, so a queued byte costs a
// byte and queueing a reply allocates nothing once the rings have grown to the run's needs.
#ifndef HSFLASH_PLATFORM_EMU_REPLY_QUEUE_H
#define HSFLASH_PLATFORM_EMU_REPLY_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/emu/virtual_clock.h"

namespace emu {

class ReplyQueue {
  public:
    // Queues `n` bytes sent at `at`; a time before the newest run's is taken as that time, since
    // nothing overtakes a byte queued earlier. `data` null: `n` copies of `fill`.
    void push(Nanos at, const uint8_t* data, size_t n, uint8_t fill = 0);
    size_t size() const { return bytes_.size; }
    bool empty() const { return bytes_.size == 0; }
    Nanos front_time() const;  // only when not empty
    // Bytes whose send time is not after `at`.
    size_t available(Nanos at) const;
    // Send time of the queued byte `index` places behind the oldest; none when fewer are queued.
    std::optional<Nanos> time_of(size_t index) const;
    // Takes up to `max` bytes whose send time is not after `at` (out null: drops them).
    size_t take(uint8_t* out, size_t max, Nanos at);
    // Drops the newest `n` bytes (all when fewer are queued).
    void drop_newest(size_t n);
    void clear();

  private:
    struct Run {
        Nanos time;
        size_t count;
    };
    // A ring of T whose capacity is a power of two and grows by doubling.
    template <typename T>
    struct Ring {
        std::vector<T> slots;
        size_t head = 0;
        size_t size = 0;
        size_t mask() const { return slots.size() - 1; }
        T& at(size_t i) { return slots[(head + i) & mask()]; }
        const T& at(size_t i) const { return slots[(head + i) & mask()]; }
        void reserve_more(size_t n);
    };
    Ring<uint8_t> bytes_;
    Ring<Run> runs_;
};

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_REPLY_QUEUE_H
