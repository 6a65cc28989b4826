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

}  // namespace
}  // namespace flashtest
