// SPDX-License-Identifier: MIT
// Read-back verification: full pages, the final partial page, and where a difference shows.
#include <algorithm>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

constexpr uint32_t kStart = 2048;
constexpr uint32_t kBase = kStart * 256;

class VerifyTest : public FlashTest {
  protected:
    // The image in the chip at the start page, then `change` applied to the chip.
    void place(const Bytes& image) {
        std::copy(image.begin(), image.end(), chip().memory().begin() + kBase);
    }
    std::vector<uint32_t> read_pages() {
        std::vector<uint32_t> out;
        for (const Bytes& f : frames_with(0x03)) {
            EXPECT_EQ(f.size(), 260u);
            EXPECT_TRUE(std::all_of(f.begin() + 4, f.end(), [](uint8_t b) { return b == 0; }));
            out.push_back(((uint32_t{f[1]} << 16) | (uint32_t{f[2]} << 8) | f[3]) / 256);
        }
        return out;
    }
};

TEST_F(VerifyTest, MatchingImagesPass) {
    struct Case {
        uint32_t size;
        std::vector<uint32_t> pages;
        const char* console;
    };
    const Case cases[] = {
        {0, {}, "Verifying  :\nPass\n"},
        {100, {2048}, "Verifying  :\nPass\n"},
        {512, {2048, 2049}, "Verifying  :\n.Pass\n"},
        {1000, {2048, 2049, 2050, 2051}, "Verifying  :\n.Pass\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        attach("W25Q16");
        const Bytes image = pattern(c.size);
        place(image);
        // Whatever lies behind the image in its last page is not compared.
        chip().memory()[kBase + c.size] ^= 0xFF;

        Console console;
        EXPECT_EQ(Spi_Verify(image.data(), c.size, kStart, 1), 1);
        EXPECT_EQ(console.take(), c.console);
        EXPECT_EQ(read_pages(), c.pages);
        EXPECT_TRUE(emu::sleeps().empty());
        TearDown();
    }
}

TEST_F(VerifyTest, DifferenceStopsAtItsPage) {
    const Bytes image = pattern(1000);
    auto first_byte = [&](uint32_t page) {
        char line[64];
        snprintf(line, sizeof line, "Error in Verify: first byte of data [0x%02X] ..\n",
                 image[(page - kStart) * 256]);
        return std::string(line);
    };
    struct Case {
        const char* what;
        uint32_t offset;  // image byte that differs in the chip
        uint8_t verbose;
        std::vector<uint32_t> pages;
        std::string console;
    };
    const Case cases[] = {
        {"full page with a dot",
         5,
         1,
         {2048},
         "Verifying  :\n" + first_byte(2048) + ".Failed (@ Page: 2048)\n"},
        {"last byte of a full page",
         511,
         1,
         {2048, 2049},
         "Verifying  :\n." + first_byte(2049) + "Failed (@ Page: 2049)\n"},
        {"final partial page",
         999,
         1,
         {2048, 2049, 2050, 2051},
         "Verifying  :\n.Failed (@ Page: 2051)\n"},
        {"quiet full page", 300, 0, {2048, 2049}, first_byte(2049)},
        {"quiet final page", 768, 0, {2048, 2049, 2050, 2051}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach("W25Q16");
        place(image);
        chip().memory()[kBase + c.offset] ^= 0x01;

        Console console;
        EXPECT_EQ(Spi_Verify(image.data(), 1000, kStart, c.verbose), 0);
        EXPECT_EQ(console.take(), c.console);
        EXPECT_EQ(read_pages(), c.pages) << "no page after the failing one is read";
        TearDown();
    }
}

// The flash holds the image, so only a read-back that did not arrive whole can fail it; the
// zeros that stand in for missing bytes would match the zero image. Transfer 1 is the
// identification; pages 2048, 2049 and the final partial page 2050 are transfers 2, 3 and 4.
TEST_F(VerifyTest, ReadBackWithoutItsWholeReplyFailsLikeADifference) {
    using Kind = emu::TransferFault::Kind;
    const std::string error = "Error in Verify: first byte of data [0x00] ..\n";
    struct Case {
        const char* what;
        emu::TransferFault fault;
        uint8_t result;
        std::string console;
    };
    const Case cases[] = {
        {"write of page 2048 refused",
         {Kind::WriteFails, 2},
         0,
         "Verifying  :\nFT_Write() did not succeed!\n" + error + ".Failed (@ Page: 2048)\n"},
        {"read of page 2049 failed",
         {Kind::ReadFails, 3},
         0,
         "Verifying  :\n.FT_Read() did not succeed!\n" + error + "Failed (@ Page: 2049)\n"},
        {"page 2049 cut short",
         {Kind::ShortReply, 3, 200},
         0,
         "Verifying  :\n.Not all bytes received!\n" + error + "Failed (@ Page: 2049)\n"},
        {"final page short of a byte it does not compare",
         {Kind::ShortReply, 4, 259},
         0,
         "Verifying  :\n.Not all bytes received!\nFailed (@ Page: 2050)\n"},
        {"no reply: sent again and judged by the reply that came",
         {Kind::NoReply, 3},
         1,
         "Verifying  :\n.No bytes received, retrying...\nPass\n"},
    };
    const Bytes image(556, 0x00);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::DeviceConfig config;
        config.part = "W25Q16";
        config.transfer_faults = {c.fault};
        attach(config);
        place(image);
        Console console;
        EXPECT_EQ(Spi_Verify(image.data(), image.size(), kStart, 1), c.result);
        EXPECT_EQ(console.take(), c.console);
        TearDown();
    }
}

}  // namespace
}  // namespace flashtest
