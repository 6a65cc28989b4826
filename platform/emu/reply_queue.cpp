// SPDX-License-Identifier: MIT
#include "platform/emu/reply_queue.h"

#include <algorithm>
#include <cstring>

namespace emu {

template <typename T>
void ReplyQueue::Ring<T>::reserve_more(size_t n) {
    if (size + n <= slots.size())
        return;
    size_t capacity = std::max<size_t>(slots.size(), 64);
    while (capacity < size + n)
        capacity *= 2;
    std::vector<T> grown(capacity);
    for (size_t i = 0; i < size; ++i)
        grown[i] = at(i);
    slots.swap(grown);
    head = 0;
}

void ReplyQueue::push(Nanos at, const uint8_t* data, size_t n, uint8_t fill) {
    if (n == 0)
        return;
    if (runs_.size > 0) {
        Run& last = runs_.at(runs_.size - 1);
        at = std::max(at, last.time);
        if (last.time == at) {
            last.count += n;
        } else {
            runs_.reserve_more(1);
            runs_.at(runs_.size++) = {at, n};
        }
    } else {
        runs_.reserve_more(1);
        runs_.at(runs_.size++) = {at, n};
    }
    bytes_.reserve_more(n);
    const size_t capacity = bytes_.slots.size();
    const size_t tail = (bytes_.head + bytes_.size) & bytes_.mask();
    const size_t first = std::min(n, capacity - tail);
    uint8_t* slots = bytes_.slots.data();
    if (data != nullptr) {
        std::memcpy(slots + tail, data, first);
        std::memcpy(slots, data + first, n - first);
    } else {
        std::memset(slots + tail, fill, first);
        std::memset(slots, fill, n - first);
    }
    bytes_.size += n;
}

Nanos ReplyQueue::front_time() const {
    return runs_.at(0).time;
}

size_t ReplyQueue::available(Nanos at) const {
    size_t n = 0;
    for (size_t i = 0; i < runs_.size && runs_.at(i).time <= at; ++i)
        n += runs_.at(i).count;
    return n;
}

std::optional<Nanos> ReplyQueue::time_of(size_t index) const {
    for (size_t i = 0; i < runs_.size; ++i) {
        const Run& run = runs_.at(i);
        if (index < run.count)
            return run.time;
        index -= run.count;
    }
    return std::nullopt;
}

size_t ReplyQueue::take(uint8_t* out, size_t max, Nanos at) {
    size_t taken = 0;
    while (taken < max && runs_.size > 0 && runs_.at(0).time <= at) {
        Run& run = runs_.at(0);
        const size_t n = std::min(run.count, max - taken);
        if (out != nullptr) {
            const size_t capacity = bytes_.slots.size();
            const size_t first = std::min(n, capacity - bytes_.head);
            std::memcpy(out + taken, bytes_.slots.data() + bytes_.head, first);
            std::memcpy(out + taken + first, bytes_.slots.data(), n - first);
        }
        bytes_.head = (bytes_.head + n) & bytes_.mask();
        bytes_.size -= n;
        taken += n;
        run.count -= n;
        if (run.count == 0) {
            runs_.head = (runs_.head + 1) & runs_.mask();
            --runs_.size;
        }
    }
    return taken;
}

void ReplyQueue::drop_newest(size_t n) {
    n = std::min(n, bytes_.size);
    bytes_.size -= n;
    while (n > 0) {
        Run& last = runs_.at(runs_.size - 1);
        const size_t cut = std::min(n, last.count);
        last.count -= cut;
        n -= cut;
        if (last.count == 0)
            --runs_.size;
    }
}

void ReplyQueue::clear() {
    bytes_.head = bytes_.size = 0;
    runs_.head = runs_.size = 0;
}

}  // namespace emu
