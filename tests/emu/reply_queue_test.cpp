// SPDX-License-Identifier: MIT
// The headstage's output queue: bytes leave in order, each not before its send time, across the
// ring's wrap and growth; a cut takes the newest bytes.
#include "platform/emu/reply_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes take(emu::ReplyQueue& q, size_t max, emu::Nanos at) {
    Bytes out(max, 0);
    out.resize(q.take(out.data(), max, at));
    return out;
}

TEST(ReplyQueue, BytesLeaveInOrderNotBeforeTheirTime) {
    emu::ReplyQueue q;
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {4, 5};
    q.push(10, a, 3);
    q.push(5, b, 2);  // earlier than what is queued: waits behind it
    q.push(30, nullptr, 2, 0xFF);
    EXPECT_EQ(q.available(9), 0u);
    EXPECT_EQ(q.available(10), 5u);
    EXPECT_EQ(q.front_time(), 10u);
    EXPECT_EQ(take(q, 4, 29), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(take(q, 9, 29), (Bytes{5}));
    EXPECT_EQ(q.front_time(), 30u);
    EXPECT_EQ(take(q, 9, 30), (Bytes{0xFF, 0xFF}));
    EXPECT_TRUE(q.empty());
}

TEST(ReplyQueue, DropNewestCutsAcrossRunsAndKeepsTheRest) {
    emu::ReplyQueue q;
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {4, 5};
    q.push(1, a, 3);
    q.push(2, b, 2);
    q.drop_newest(3);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.available(100), 2u);
    EXPECT_EQ(take(q, 9, 100), (Bytes{1, 2}));
    q.drop_newest(5);  // more than there is
    EXPECT_TRUE(q.empty());
}

TEST(ReplyQueue, KeepsOrderThroughWrapAndGrowth) {
    emu::ReplyQueue q;
    uint8_t next_in = 0;
    uint8_t next_out = 0;
    emu::Nanos t = 0;
    // Uneven pushes and takes move the ring's head round many times, growing it on the way.
    for (int round = 0; round < 200; ++round) {
        Bytes chunk(static_cast<size_t>(round % 97) + 1);
        for (uint8_t& c : chunk)
            c = next_in++;
        q.push(++t, chunk.data(), chunk.size());
        for (uint8_t got : take(q, static_cast<size_t>(round % 61), t))
            ASSERT_EQ(got, next_out++);
    }
    for (uint8_t got : take(q, q.size(), t))
        ASSERT_EQ(got, next_out++);
    EXPECT_EQ(next_out, next_in);
}

}  // namespace
