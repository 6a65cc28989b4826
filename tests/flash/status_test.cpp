// SPDX-License-Identifier: MIT
// Addressed commands and the judgement of the status register per family.
#include <array>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

TEST(AddressedCommand, OpcodeThenTwentyFourBitAddressMostSignificantFirst) {
    struct Case {
        uint32_t opcode;
        uint32_t address;
        std::array<uint8_t, 4> expected;
    };
    const Case cases[] = {
        {0x02, 1193046, {0x02, 0x12, 0x34, 0x56}},
        {0xD8, 65536, {0xD8, 0x01, 0x00, 0x00}},
        {0x03, 0, {0x03, 0x00, 0x00, 0x00}},
        {0x1AD, 0xFFFFFF, {0xAD, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        uint8_t cmd[6] = {0, 0, 0, 0, 0xA5, 0x5A};
        EXPECT_EQ(Spi_SetCommandRW(c.opcode, cmd, c.address), 4);
        EXPECT_EQ(Bytes(cmd, cmd + 4), Bytes(c.expected.begin(), c.expected.end()));
        EXPECT_EQ(cmd[4], 0xA5) << "bytes behind the command are left as they are";
        EXPECT_EQ(cmd[5], 0x5A);
    }
}

class StatusCheckTest : public FlashTest {};

constexpr const char* kReadyMismatch =
    "Error: SPI Status Register [0x%02X] mismatch (Wrong device or device not ready)..\n";
constexpr const char* kWriteMismatch =
    "Error: SPI Write Check Status Register [0x%02X] mismatch (Wrong device or device not "
    "ready)..\n";

std::string message(const char* format, uint8_t status) {
    char line[160];
    snprintf(line, sizeof line, format, status);
    return line;
}

TEST_F(StatusCheckTest, JudgementTablePerFamily) {
    struct Case {
        uint8_t status;
        uint8_t ready;
        uint8_t writeSstWinbond;
        uint8_t writeIssiMicron;
    };
    const Case cases[] = {
        {0x00, 1, 0, 0}, {0x02, 1, 1, 1}, {0x03, 0, 0, 0}, {0x1E, 1, 0, 1},
        {0x82, 1, 1, 1}, {0x22, 1, 1, 1}, {0x06, 1, 0, 1}, {0x01, 0, 0, 0},
    };
    const int32_t families[] = {FLASH_SST, FLASH_ISSI, FLASH_MICRON, FLASH_WINBOND};
    attach("W25Q16");
    for (const Case& c : cases) {
        for (int32_t family : families) {
            for (uint8_t verbose : {uint8_t{0}, uint8_t{1}}) {
                SCOPED_TRACE("status " + hex({c.status}) + " family " + std::to_string(family) +
                             " verbose " + std::to_string(verbose));
                g_flash.FlashType = family;
                const bool plain = family == FLASH_SST || family == FLASH_WINBOND;
                const uint8_t write = plain ? c.writeSstWinbond : c.writeIssiMicron;
                chip().force_status(c.status);
                emu::clear_trace();

                Console console;
                EXPECT_EQ(Spi_Check(verbose), c.ready);
                EXPECT_EQ(Spi_Write_Check(verbose), write);
                std::string expected;
                if (verbose && !c.ready)
                    expected += message(kReadyMismatch, c.status);
                if (verbose && !write)
                    expected += message(kWriteMismatch, c.status);
                EXPECT_EQ(console.take(), expected);
                EXPECT_EQ(frames(), std::vector<Bytes>({{0x05, 0x00}, {0x05, 0x00}}))
                    << "one status read per check, no retry";
                EXPECT_TRUE(emu::sleeps().empty());
            }
        }
    }
}

// A status read that did not arrive whole reads as 0x00; neither check may pass on it.
TEST_F(StatusCheckTest, ShortStatusReplyPassesNeitherCheck) {
    emu::DeviceConfig config;
    config.part = "IS25LP128";
    config.transfer_faults = {{emu::TransferFault::Kind::ShortReply, 1, 1},
                              {emu::TransferFault::Kind::ShortReply, 2, 1}};
    attach(config, false);
    g_flash.FlashType = FLASH_ISSI;
    chip().force_status(0x03);
    Console console;
    EXPECT_EQ(Spi_Check(1), 0);
    EXPECT_EQ(Spi_Write_Check(1), 0);
    EXPECT_EQ(console.take(), "Not all bytes received!\n" + message(kReadyMismatch, 0x00) +
                                  "Not all bytes received!\n" + message(kWriteMismatch, 0x00));
}

}  // namespace
}  // namespace flashtest
