// SPDX-License-Identifier: MIT
// Several tunnel frames in one write: one FT_Write carries them all, each reply reaches its own
// buffer, and a reply that falls short says how many leading frames arrived whole.
#include "link/spi_batch.h"

#include <string>
#include <vector>

#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

using Fault = emu::TransferFault;

const Bytes kStatusRead = {0x05, 0x00};
const Bytes kJedecRead = {0x9F, 0x00, 0x00, 0x00};
const Bytes kIs25lp128Id = {0xFF, 0x9D, 0x60, 0x18};  // MISO floats high under the opcode

class BatchTest : public LinkTest {
  protected:
    // A status read, a JEDEC read and a status read whose reply nobody keeps.
    size_t send(bool resendWhenSilent) {
        status_.assign(2, 0xEE);
        id_.assign(4, 0xEE);
        Batch_Clear(batch_);
        Batch_Add(batch_, kStatusRead.data(), status_.data(), 2);
        Batch_Add(batch_, kJedecRead.data(), id_.data(), 4);
        Batch_Add(batch_, kStatusRead.data(), nullptr, 2);
        size_t complete = 0;
        out_ = console_of([&] { complete = Batch_Send(batch_, resendWhenSilent); });
        return complete;
    }

    SpiBatch batch_;
    Bytes status_, id_;
    std::string out_;
};

TEST_F(BatchTest, FramesGoInOneWriteAndEachReplyToItsOwnBuffer) {
    make_ready();
    EXPECT_EQ(send(false), 3u);
    EXPECT_EQ(Batch_ReplySize(batch_), 8u);
    EXPECT_EQ(status_, (Bytes{0xFF, 0x00}));
    EXPECT_EQ(id_, kIs25lp128Id);
    EXPECT_EQ(out_, "");
    const std::vector<emu::TraceEvent> writes = calls_named("FT_Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, (Bytes{0x59, 0xA6, 0x00, 0x02, 0x05, 0x00,              //
                                     0x59, 0xA6, 0x00, 0x04, 0x9F, 0x00, 0x00, 0x00,  //
                                     0x59, 0xA6, 0x00, 0x02, 0x05, 0x00}));
    EXPECT_EQ(emu::spi_transactions().size(), 3u) << "the headstage ran every frame";

    Batch_Clear(batch_);
    EXPECT_EQ(Batch_ReplySize(batch_), 0u);
    EXPECT_TRUE(batch_.out.empty());
}

// One row per fault on the batch's write: how many leading frames came back whole, what the
// buffers hold (zeros where nothing arrived) and how many writes were made.
TEST_F(BatchTest, AShortOrMissingReplyCountsOnlyTheFramesThatArrivedWhole) {
    struct Case {
        const char* name;
        Fault fault;
        bool resendWhenSilent;
        size_t complete;
        Bytes status;
        Bytes id;
        size_t writes;
    };
    const Case cases[] = {
        {"cut inside the second frame",
         {Fault::Kind::ShortReply, 1, 5},
         false,
         1,
         {0xFF, 0x00},
         {0xFF, 0x9D, 0x60, 0x00},
         1},
        {"cut inside the first frame",
         {Fault::Kind::ShortReply, 1, 1},
         false,
         0,
         {0xFF, 0x00},
         {0x00, 0x00, 0x00, 0x00},
         1},
        {"no reply, sent once",
         {Fault::Kind::NoReply, 1, 1},
         false,
         0,
         {0x00, 0x00},
         {0x00, 0x00, 0x00, 0x00},
         1},
        {"no reply, sent again",
         {Fault::Kind::NoReply, 1, 1},
         true,
         3,
         {0xFF, 0x00},
         kIs25lp128Id,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig config;
        config.transfer_faults = {c.fault};
        make_ready(config);
        EXPECT_EQ(send(c.resendWhenSilent), c.complete);
        EXPECT_EQ(status_, c.status);
        EXPECT_EQ(id_, c.id);
        EXPECT_EQ(calls_named("FT_Write").size(), c.writes);
        console_of(Link_Close);
    }
}

}  // namespace
}  // namespace linktest
