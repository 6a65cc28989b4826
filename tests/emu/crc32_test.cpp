// SPDX-License-Identifier: MIT
// The image checksum is the common CRC-32: its published check value, and the same result
// whatever the lengths the data comes in.
#include "platform/emu/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Crc32, CheckValueAndSplitUpdates) {
    const char* text = "123456789";
    emu::Crc32 whole;
    whole.update(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    EXPECT_EQ(whole.value(), 0xCBF43926u);
    EXPECT_EQ(emu::Crc32{}.value(), 0u) << "nothing at all";

    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    emu::Crc32 at_once;
    at_once.update(data.data(), data.size());
    for (size_t split : {size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{999}}) {
        emu::Crc32 pieces;
        for (size_t at = 0; at < data.size(); at += split)
            pieces.update(data.data() + at, std::min(split, data.size() - at));
        EXPECT_EQ(pieces.value(), at_once.value()) << "pieces of " << split;
    }
}

}  // namespace
