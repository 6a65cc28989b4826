// SPDX-License-Identifier: MIT
// The headstage firmware seen from the host: the handshake, tunnel framing, and the SST word
// program sequence as the programmer streams it.
#include <algorithm>
#include <tuple>

#include "tests/emu/emu_test_support.h"

namespace emu_test {
namespace {

const Bytes kIssiId{0x9D, 0x60, 0x18};

Bytes id_of(const Bytes& reply) {
    return reply.size() == 5 ? Bytes(reply.begin() + 1, reply.begin() + 4) : Bytes{};
}

bool noted(const std::string& fragment) {
    for (const emu::TraceEvent& e : emu::trace()) {
        if (e.kind == emu::TraceEvent::Kind::Note && e.name.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class Firmware : public Headstage {};

TEST_F(Firmware, ReadyByteFollowsTheCommandAfterTheReadyDelay) {
    emu::DeviceConfig c;
    c.headstage.ready_delay = 30 * emu::kMilli;
    open(c);
    ASSERT_EQ(write(frame({kJedecId, 0, 0, 0, 0})), FT_OK);  // before the command: ignored
    ASSERT_EQ(write({0x00, 0x55, 0xAA}), FT_OK);             // the command split over writes
    ASSERT_EQ(write({0xC3}), FT_OK);
    const emu::Nanos commanded = emu::clock().now();
    EXPECT_TRUE(emu::headstage().programming_mode());
    EXPECT_EQ(emu::headstage().next_byte_time(), commanded + c.headstage.ready_delay);
    EXPECT_TRUE(emu::spi_transactions().empty());
    EXPECT_EQ(wait_ready(), 1);
    EXPECT_EQ(queue(), 0u);
}

TEST_F(Firmware, FrameSplitAcrossWritesRunsOnceComplete) {
    start({});
    const Bytes f = frame({kJedecId, 0, 0, 0, 0});
    ASSERT_EQ(write(Bytes(f.begin(), f.begin() + 1)), FT_OK);
    ASSERT_EQ(write(Bytes(f.begin() + 1, f.begin() + 6)), FT_OK);
    EXPECT_EQ(queue(), 0u);
    EXPECT_TRUE(emu::spi_transactions().empty());
    ASSERT_EQ(write(Bytes(f.begin() + 6, f.end())), FT_OK);
    EXPECT_EQ(id_of(read(5)), kIssiId);
    ASSERT_EQ(emu::spi_transactions().size(), 1u);
    EXPECT_EQ(emu::spi_transactions()[0].mosi, (Bytes{kJedecId, 0, 0, 0, 0}));
}

TEST_F(Firmware, EachFrameIsOneChipSelectCycleWithAReplyOfItsLength) {
    start({});
    Bytes two = frame({kWriteEnable});
    Bytes status_frame = frame({kReadStatus, 0x00});
    two.insert(two.end(), status_frame.begin(), status_frame.end());
    ASSERT_EQ(write(two), FT_OK);
    Bytes reply = read(3);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[2] & kStatusWel, kStatusWel) << "Write Enable took effect at its deselect";
    ASSERT_EQ(emu::spi_transactions().size(), 2u);
    EXPECT_EQ(emu::spi_transactions()[0].mosi, Bytes{kWriteEnable});
    EXPECT_EQ(emu::spi_transactions()[1].mosi, (Bytes{kReadStatus, 0x00}));
}

TEST_F(Firmware, BadHeaderIsDroppedUpToTheNextFrameStart) {
    start({});
    Bytes bytes{0x13, 0x59, 0x00, 0xA6};  // no frame starts here
    Bytes good = frame({kJedecId, 0, 0, 0, 0});
    bytes.insert(bytes.end(), good.begin(), good.end());
    ASSERT_EQ(write(bytes), FT_OK);
    EXPECT_EQ(id_of(read(5)), kIssiId);
    EXPECT_EQ(queue(), 0u);
    EXPECT_TRUE(noted("dropped 4 bytes"));
}

// Firmware with a small frame buffer, fed the same write of three frames (the last one longer
// than a normal transfer): what each runs on the bus and answers.
TEST_F(Firmware, SmallBufferFirmwareRunsWhatItsBufferHolds) {
    struct Case {
        const char* name;
        bool one_frame_per_write;
        uint32_t max_frame;
        std::vector<size_t> cycles;  // the length of each chip-select cycle, in order
        const char* note;
    };
    const Case cases[] = {
        {"no limit", false, 0, {2, 5, 300}, nullptr},
        {"one frame per write", true, 0, {2}, "dropped 313 bytes after the first frame"},
        {"frames of at most 260 bytes", false, 260, {2, 5, 260}, "frame of 300 bytes cut to 260"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.headstage.one_frame_per_write = c.one_frame_per_write;
        config.headstage.max_frame = c.max_frame;
        start(config);
        Bytes write_bytes = frame({kReadStatus, 0x00});
        for (const Bytes& spi : {Bytes{kJedecId, 0, 0, 0, 0}, addressed(kRead, 0, Bytes(296))}) {
            const Bytes f = frame(spi);
            write_bytes.insert(write_bytes.end(), f.begin(), f.end());
        }
        ASSERT_EQ(write(write_bytes), FT_OK);
        size_t answered = 0;
        std::vector<size_t> cycles;
        for (const emu::SpiTransaction& t : emu::spi_transactions()) {
            cycles.push_back(t.mosi.size());
            answered += t.mosi.size();
        }
        EXPECT_EQ(cycles, c.cycles);
        EXPECT_EQ(read(307).size(), answered) << "each cycle answers its own length";
        if (c.note != nullptr) {
            EXPECT_TRUE(noted(c.note));
        }
        // The parser is in step afterwards: the next write's frame runs whole.
        ASSERT_EQ(write(frame({kJedecId, 0, 0, 0, 0})), FT_OK);
        EXPECT_EQ(id_of(read(5)), kIssiId);
        TearDown();
    }
}

// The word-program sequence exactly as the programmer streams it: preamble, the first frame with
// the address, a status check inside the mode, the continuation, runs of 256, the closing frame
// (possibly odd, possibly a lone 0xAD), Write Disable.
class SstWordProgram : public Headstage,
                       public ::testing::WithParamInterface<std::tuple<const char*, size_t>> {
  protected:
    void SetUp() override { start(with_part(std::get<0>(GetParam()))); }

    void expect_filler_reply(const Bytes& spi_bytes) {
        Bytes reply = spi(spi_bytes);
        EXPECT_EQ(reply, Bytes(spi_bytes.size(), 0xFF));
    }

    void stream(const Bytes& image, uint32_t address) {
        for (const Bytes& b :
             {Bytes{kWriteEnable}, Bytes{kDisableBusyOutput}, Bytes{kEnableWriteStatus},
              Bytes{kWriteStatus, 0x00}, Bytes{kWriteEnable}}) {
            spi(b);
        }
        EXPECT_EQ(spi(addressed(kWordProgram, address, {image[0], image[1]})).size(), 6u);
        EXPECT_EQ(status() & 0x1F, kStatusWel) << "write check after the first frame";
        size_t offset = 2;
        auto piece = [&](size_t from, size_t to) {
            Bytes b{kWordProgram};
            b.insert(b.end(), image.begin() + static_cast<std::ptrdiff_t>(from),
                     image.begin() + static_cast<std::ptrdiff_t>(to));
            return b;
        };
        if (image.size() >= 256) {
            expect_filler_reply(piece(2, 256));
            offset = 256;
            EXPECT_EQ(status() & kStatusBusy, 0) << "status read inside the mode";
            for (; offset + 256 <= image.size(); offset += 256) {
                expect_filler_reply(piece(offset, offset + 256));
            }
        }
        expect_filler_reply(piece(offset, image.size()));
        spi({kWriteDisable});
    }
};

TEST_P(SstWordProgram, ImageLandsAndTheChipEndsReady) {
    const size_t size = std::get<1>(GetParam());
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t address = 0x010000;
    stream(image, address);

    EXPECT_EQ(status() & (kStatusBusy | kStatusWel), 0);
    EXPECT_FALSE(emu::chip().in_word_program());
    const auto& mem = emu::chip().memory();
    EXPECT_EQ(Bytes(mem.begin() + address, mem.begin() + address + size), image);
    EXPECT_EQ(mem[address + size], 0xFF);  // an odd last byte's partner stays erased
    EXPECT_EQ(mem[address - 1], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SstWordProgram,
    ::testing::Combine(::testing::Values("SST25VF016B", "SST25VF064C"),
                       // 2: a lone 0xAD closes; 3, 257, 513: odd closing byte; 256, 512: runs
                       // and a lone 0xAD; 300 and 70000: the program's usual shapes.
                       ::testing::Values(size_t{2}, size_t{3}, size_t{100}, size_t{255},
                                         size_t{256}, size_t{257}, size_t{511}, size_t{512},
                                         size_t{513}, size_t{70000})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
    });

class SstChipCycles : public Headstage {};

TEST_F(SstChipCycles, WordPartGetsTwoDataBytesPerCycle) {
    start(with_part("SST25VF016B"));
    spi({kEnableWriteStatus});
    spi({kWriteStatus, 0x00});
    spi({kWriteEnable});
    spi(addressed(kWordProgram, 0x000100, {0x01, 0x02}));
    emu::clear_trace();
    spi({kWordProgram, 0x03, 0x04, 0x05});
    std::vector<Bytes> mosi;
    for (const auto& t : emu::spi_transactions())
        mosi.push_back(t.mosi);
    EXPECT_EQ(mosi, (std::vector<Bytes>{{kWordProgram, 0x03, 0x04}, {kWordProgram, 0x05, 0xFF}}));
}

TEST_F(SstChipCycles, PartWithoutWordProgramGetsPagePrograms) {
    start(with_part("SST25VF064C"));
    spi({kEnableWriteStatus});
    spi({kWriteStatus, 0x00});
    spi({kWriteEnable});
    emu::clear_trace();
    spi(addressed(kWordProgram, 0x0000FC, {0x01, 0x02}));
    EXPECT_EQ(status() & 0x1F, kStatusWel) << "the latch shows set, as in word-program mode";
    spi({kWordProgram, 0x03, 0x04, 0x05});  // crosses into the next page
    spi({kWriteDisable});
    std::vector<Bytes> mosi;
    for (const auto& t : emu::spi_transactions()) {
        if (t.mosi[0] != kReadStatus)
            mosi.push_back(t.mosi);
    }
    EXPECT_EQ(mosi, (std::vector<Bytes>{{kWriteEnable},
                                        addressed(kPageProgram, 0x0000FC, {0x01, 0x02}),
                                        {kWriteEnable},
                                        {kWriteEnable},
                                        addressed(kPageProgram, 0x0000FE, {0x03, 0x04}),
                                        {kWriteEnable},
                                        addressed(kPageProgram, 0x000100, {0x05}),
                                        {kWriteEnable},
                                        {kWriteDisable}}));
    EXPECT_EQ(Bytes(emu::chip().memory().begin() + 0xFC, emu::chip().memory().begin() + 0x102),
              (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0xFF}));
    EXPECT_EQ(status() & (kStatusWel | kStatusBusy), 0);
}

}  // namespace
}  // namespace emu_test
