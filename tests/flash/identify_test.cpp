// SPDX-License-Identifier: MIT
// Identification: every row of the part table and every refusal, with and without verbose.
#include <array>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

struct IdCase {
    std::array<uint8_t, 3> jedec;
    uint8_t result;
    int32_t type;
    uint32_t pages;
    uint32_t sectorErase;
    const char* found;    // printed with verbose only
    const char* refusal;  // printed whatever verbose is
};

// clang-format off
const IdCase kIdCases[] = {
    {{0x20, 0xBA, 0x16}, 1, FLASH_MICRON, 16384, 3, "Found Numonyx/Micron Flash (Pages=16384, Page Size=256 bytes, 33554432 bits).\n", ""},
    {{0x20, 0xBB, 0x17}, 1, FLASH_MICRON, 32768, 3, "Found Numonyx/Micron Flash (Pages=32768, Page Size=256 bytes, 67108864 bits).\n", ""},
    {{0x20, 0xBA, 0x18}, 1, FLASH_MICRON, 65536, 3, "Found Numonyx/Micron Flash (Pages=65536, Page Size=256 bytes, 134217728 bits).\n", ""},
    {{0x20, 0xBB, 0x19}, 1, FLASH_MICRON, 131072, 3, "Found Numonyx/Micron Flash (Pages=131072, Page Size=256 bytes, 268435456 bits).\n", ""},
    {{0x9D, 0x60, 0x17}, 1, FLASH_ISSI, 32768, 3000, "Found ISSI Flash (Pages=32768, Page Size=256 bytes, 67108864 bits).\n", ""},
    {{0x9D, 0x60, 0x18}, 1, FLASH_ISSI, 65536, 3000, "Found ISSI Flash (Pages=65536, Page Size=256 bytes, 134217728 bits).\n", ""},
    {{0xBF, 0x25, 0x8D}, 1, FLASH_SST, 2048, 0, "Found SST Flash (Pages=2048, Page Size=256 bytes, 4194304 bits).\n", ""},
    {{0xBF, 0x25, 0x8E}, 1, FLASH_SST, 4096, 0, "Found SST Flash (Pages=4096, Page Size=256 bytes, 8388608 bits).\n", ""},
    {{0xBF, 0x00, 0x41}, 1, FLASH_SST, 8192, 0, "Found SST Flash (Pages=8192, Page Size=256 bytes, 16777216 bits).\n", ""},
    {{0xBF, 0x25, 0x4A}, 1, FLASH_SST, 16384, 0, "Found SST Flash (Pages=16384, Page Size=256 bytes, 33554432 bits).\n", ""},
    {{0xBF, 0xFF, 0x4B}, 1, FLASH_SST, 32768, 0, "Found SST Flash (Pages=32768, Page Size=256 bytes, 67108864 bits).\n", ""},
    {{0xEF, 0x30, 0x13}, 1, FLASH_WINBOND, 2048, 1, "Found Winbond Flash (Pages=2048, Page Size=256 bytes, 4194304 bits).\n", ""},
    {{0xEF, 0x40, 0x14}, 1, FLASH_WINBOND, 4096, 1, "Found Winbond Flash (Pages=4096, Page Size=256 bytes, 8388608 bits).\n", ""},
    {{0xEF, 0x40, 0x15}, 1, FLASH_WINBOND, 8192, 1, "Found Winbond Flash (Pages=8192, Page Size=256 bytes, 16777216 bits).\n", ""},
    {{0x00, 0x00, 0x00}, 0, FLASH_NONE, 0, 0, "", "Uknown Flash Manufacturer (0x00)\n"},
    {{0xFF, 0xBA, 0x18}, 0, FLASH_NONE, 0, 0, "", "Uknown Flash Manufacturer (0xff)\n"},
    {{0xC2, 0x20, 0x18}, 0, FLASH_NONE, 0, 0, "", "Uknown Flash Manufacturer (0xc2)\n"},
    {{0x20, 0xBC, 0x18}, 0, FLASH_NONE, 0, 0, "", "Unknown Numonyx/Micron Flash Type (0xbc)\n"},
    {{0x20, 0xBA, 0x20}, 0, FLASH_NONE, 0, 0, "", "Unknown Numonyx/Micron N25Q Flash Size (0x20)\n"},
    {{0x9D, 0x40, 0x18}, 0, FLASH_NONE, 0, 0, "", "Unknown ISSI Flash Type (0x40)\n"},
    {{0x9D, 0x60, 0x16}, 0, FLASH_NONE, 0, 0, "", "Unknown ISSI IS25LP Flash Size (0x16)\n"},
    {{0xBF, 0x25, 0x01}, 0, FLASH_NONE, 0, 0, "", "Unknown SST Flash Size (0x01)\n"},
    {{0xEF, 0x60, 0x15}, 0, FLASH_NONE, 0, 0, "", "Unknown Winbond Flash Type (0x60)\n"},
    {{0xEF, 0x30, 0x14}, 0, FLASH_NONE, 0, 0, "", "Unknown Winbond W25X Flash Size (0x14)\n"},
    {{0xEF, 0x40, 0x13}, 0, FLASH_NONE, 0, 0, "", "Unknown Winbond W25Q Flash Size (0x13)\n"},
};
// clang-format on

class IdentifyTest : public FlashTest {};

TEST_F(IdentifyTest, EveryPartAndRefusalWithAndWithoutVerbose) {
    for (const IdCase& c : kIdCases) {
        for (uint8_t verbose : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(hex(Bytes(c.jedec.begin(), c.jedec.end())) + " verbose " +
                         std::to_string(verbose));
            emu::DeviceConfig config;
            config.custom_jedec = c.jedec;
            config.custom_size = c.pages != 0 ? c.pages * 256 : 1u << 20;
            attach(config, false);

            Console console;
            EXPECT_EQ(Spi_Identify(verbose), c.result);
            EXPECT_EQ(console.take(), std::string(verbose ? c.found : "") + c.refusal);
            EXPECT_EQ(g_flash.FlashType, c.type);
            EXPECT_EQ(g_flash.Pages, c.pages);
            EXPECT_EQ(g_flash.PageSize, c.result ? 256u : 0u);
            EXPECT_EQ(g_flash.SectorErase, c.sectorErase);
            EXPECT_EQ(frames(), std::vector<Bytes>({{0x9F, 0x00, 0x00, 0x00, 0x00}}));
            TearDown();
        }
    }
}

TEST_F(IdentifyTest, SstLeavesTheSectorEraseBoundAsItWas) {
    emu::DeviceConfig config;
    config.custom_jedec = std::array<uint8_t, 3>{0xBF, 0x25, 0x41};
    config.custom_size = 2u << 20;
    attach(config, false);
    g_flash.SectorErase = 7;
    EXPECT_EQ(Spi_Identify(0), 1);
    EXPECT_EQ(g_flash.SectorErase, 7u);
}

TEST_F(IdentifyTest, NoReplyReadsAsAnUnknownManufacturer) {
    emu::DeviceConfig config;
    config.part = "N25Q128A13";
    config.transfer_faults = {{emu::TransferFault::Kind::ShortReply, 1, 1}};
    attach(config, false);
    Console console;
    EXPECT_EQ(Spi_Identify(1), 0);
    EXPECT_EQ(console.take(), "Not all bytes received!\nUknown Flash Manufacturer (0x00)\n");
    EXPECT_EQ(g_flash.FlashType, FLASH_NONE);
}

}  // namespace
}  // namespace flashtest
