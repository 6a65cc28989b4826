// Lower-region protection: every path of both operations, bytes sent and lines printed.
#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

constexpr const char* kUnprotecting = "Unprotecting lower part of the flash.\n";
constexpr const char* kProtecting = "Protecting lower part of the flash.\n";

struct ProtectCase {
    const char* part;
    uint8_t status;
    uint8_t function;
    std::vector<Bytes> sent;
    const char* console;
};

class ProtectTest : public FlashTest {
  protected:
    void run(const ProtectCase& c, void (*operation)()) {
        SCOPED_TRACE(std::string(c.part) + " status " + hex({c.status}) + " function " +
                     hex({c.function}));
        attach_instant(c.part);
        chip().force_status(c.status);
        chip().force_function_register(c.function);
        Console console;
        operation();
        EXPECT_EQ(console.take(), c.console);
        EXPECT_EQ(frames(), c.sent);
        EXPECT_TRUE(emu::sleeps().empty()) << "no waits after register writes";
        TearDown();
    }
};

TEST_F(ProtectTest, UnprotectClearsTheStatusWhenAnyMaskedBitIsSet) {
    const std::vector<Bytes> cleared = {{0x05, 0x00}, {0x06}, {0x01, 0x00}};
    const ProtectCase cases[] = {
        {"N25Q128A13", 0x00, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x02, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x80, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x3C, 0, cleared, kUnprotecting},
        {"N25Q128A13", 0x04, 0, cleared, kUnprotecting},
        {"IS25LP128", 0x40, 0, cleared, kUnprotecting},
        {"IS25LP128", 0x1C, 0x02, cleared, kUnprotecting},
        {"IS25LP128", 0x80, 0, {{0x05, 0x00}}, ""},
    };
    for (const ProtectCase& c : cases)
        run(c, Spi_UnprotectLower);
}

TEST_F(ProtectTest, ProtectSetsTheLowerRegionPerFamily) {
    const ProtectCase cases[] = {
        {"N25Q128A13", 0x3C, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0xBC, 0, {{0x05, 0x00}}, ""},
        {"N25Q128A13", 0x7C, 0, {{0x05, 0x00}, {0x06}, {0x01, 0x3C}}, kProtecting},
        {"N25Q128A13", 0x00, 0, {{0x05, 0x00}, {0x06}, {0x01, 0x3C}}, kProtecting},
        {"IS25LP128",
         0x00,
         0x00,
         {{0x48, 0x00}, {0x06}, {0x42, 0x02}, {0x05, 0x02}, {0x06}, {0x01, 0x1C}},
         kProtecting},
        {"IS25LP128", 0x1C, 0x00, {{0x48, 0x00}, {0x06}, {0x42, 0x02}, {0x05, 0x02}}, ""},
        {"IS25LP128", 0x5C, 0x02, {{0x48, 0x00}, {0x05, 0x00}}, ""},
        {"IS25LP128", 0x3C, 0x02, {{0x48, 0x00}, {0x05, 0x00}, {0x06}, {0x01, 0x1C}}, kProtecting},
        {"SST25VF016B", 0x00, 0, {}, ""},
        {"W25Q16", 0x00, 0, {}, ""},
    };
    for (const ProtectCase& c : cases)
        run(c, Spi_ProtectLower);
}

TEST_F(ProtectTest, ProtectLeavesTheRegistersSet) {
    for (const char* part : {"N25Q128A13", "IS25LP128"}) {
        SCOPED_TRACE(part);
        attach(part);
        Console console;
        Spi_ProtectLower();
        EXPECT_EQ(console.take(), kProtecting);
        emu::clock().advance(100 * emu::kMilli);
        if (g_flash.FlashType == FLASH_MICRON) {
            EXPECT_EQ(chip().status() & 0x7C, 0x3C);
        } else {
            EXPECT_EQ(chip().status() & 0x3C, 0x1C);
            EXPECT_EQ(chip().function_register() & 0x02, 0x02);
        }
        TearDown();
    }
}

}  // namespace
}  // namespace flashtest
