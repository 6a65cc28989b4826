// SPDX-License-Identifier: MIT
// The harmless batch check over headstages that take batches, one that takes one frame per
// write and one whose frames hold at most 260 bytes; and what it sends and prints.
#include <gtest/gtest.h>

#include <string>

#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/link_state.h"
#include "link/spi_command.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

class BatchCheckTest : public FlashTest {};

TEST_F(BatchCheckTest, PassesWhereTheHeadstageRunsEveryFrameOfTheWrite) {
    struct Case {
        const char* name;
        bool one_frame_per_write;
        uint32_t max_frame;
        uint8_t result;
        const char* failure;
    };
    const Case cases[] = {
        {"every frame of a write", false, 0, 1, ""},
        {"frames of at most 260 bytes", false, 260, 1, ""},
        {"one frame per write", true, 0, 0, "the reply came back short"},
    };
    for (const char* part : {"IS25LP128", "N25Q256A13", "SST25VF032B", "W25Q16"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(part) + ", " + c.name);
            emu::DeviceConfig config;
            config.part = part;
            config.headstage.one_frame_per_write = c.one_frame_per_write;
            config.headstage.max_frame = c.max_frame;
            attach(config);
            const uint32_t failuresBefore = g_link.TransferFailures;
            Console console;
            testing::internal::CaptureStderr();
            EXPECT_EQ(Spi_BatchCheck(0), c.result);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(console.take(), "") << "no tunnel line, whatever the headstage did";
            EXPECT_STREQ(Spi_BatchCheckFailure(), c.failure);
            EXPECT_EQ(g_link.TransferFailures, failuresBefore);
            // One write: two status reads and a JEDEC read, nothing that changes the chip.
            ASSERT_EQ(frames().size(), 1u);
            const Bytes written = frames()[0];
            const Bytes expected{kReadStatus,  0x00, 0x59, 0xA6, 0x00, 0x02,
                                 kReadStatus,  0x00, 0x59, 0xA6, 0x00, 0x05,
                                 kReadJedecId, 0x00, 0x00, 0x00, 0x00};
            EXPECT_EQ(hex(written), hex(expected));
            TearDown();
        }
    }
}

TEST_F(BatchCheckTest, ABusyChipOrAnotherChipFailsTheCheck) {
    attach("W25Q16");
    {
        Console quiet;
        Spi_SendOpcode(kWriteEnable);
        uint8_t erase[4];
        Spi_SetCommandRW(kSectorErase64K, erase, 0);
        Spi_Command(erase, nullptr, 4);
        quiet.take();
    }
    EXPECT_EQ(Spi_BatchCheck(0), 0);
    EXPECT_STREQ(Spi_BatchCheckFailure(), "the status bytes are not an idle chip's");
    TearDown();

    // Identified as one chip, answered by another (the bridge reopened on another headstage):
    // the check compares with what the identification accepted.
    attach("W25Q80");
    TearDown();
    attach("W25Q16", false);
    Console quiet;
    EXPECT_EQ(Spi_BatchCheck(1), 0);
    EXPECT_STREQ(Spi_BatchCheckFailure(), "the JEDEC bytes differ from the identified chip's");
}

TEST_F(BatchCheckTest, VerboseNamesTheReasonOnOneStandardErrorLine) {
    emu::DeviceConfig config;
    config.part = "IS25LP128";
    config.headstage.one_frame_per_write = true;
    attach(config);
    Console console;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Spi_BatchCheck(1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.take(), "");
    EXPECT_NE(err.find(": the headstage did not run a batch of frames right: the reply came back "
                       "short\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
}

}  // namespace
}  // namespace flashtest
