// SPDX-License-Identifier: MIT
// Identification: the JEDEC bytes against the table of supported parts.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <span>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/diagnostics.h"
#include "link/spi_command.h"

namespace {

constexpr uint32_t kPageSize = 256;

// What the accepted chip answered, for later checks that the same chip still answers.
uint8_t identifiedJedec[3] = {};
constexpr int kAnyType = -1;  // the family does not look at the memory type byte

struct Size {
    uint8_t capacity;
    uint32_t pages;
};

struct TypeGroup {
    const char* name;  // for the list of supported parts
    uint8_t manufacturer;
    std::array<int, 2> memoryTypes;
    const char* unknownSize;
    std::span<const Size> sizes;
};

// Micron N25Q: BP0..BP2 at bits 2..4, TB (bottom) at bit 5, BP3 at bit 6 on the parts above
// 4 MiB (reserved on the 4 MiB part). Protected: BP0..BP2 and the bottom, the lowest 4 MiB.
constexpr LowerProtection kMicronLower{
    .mask = kStatusMicronProtect,
    .protectedValue = kStatusMicronBottom | kStatusBlockProtect012,
    .bottomIn = BottomBitIn::Status,
    .bottomBit = kStatusMicronBottom,
    .levelBits = kStatusBlockProtect012,
    .levelTopBit = kStatusMicronBp3,
    .levelTopFrom = 4 * 1024 * 1024,
};
// ISSI IS25LP: BP0..BP3 at bits 2..5; the side is TBS in the one-time function register.
// Protected: BP0..BP2, the lowest 4 MiB once TBS is set.
constexpr LowerProtection kIssiLower{
    .mask = kStatusIssiBlockProtect,
    .protectedValue = kStatusBlockProtect012,
    .bottomIn = BottomBitIn::Function,
    .bottomBit = kFunctionBottom,
    .levelBits = kStatusIssiBlockProtect,
    .levelTopBit = 0,
    .levelTopFrom = 0,
};
// SST and Winbond: no lower-region protection of this program's.
constexpr LowerProtection kNoLower{};

// SST and Winbond also want no block-protect bit in the write check, or the erase and program
// would be ignored; ISSI and Micron leave them to the lower-region protection.
constexpr uint8_t kWriteCheckUnprotected =
    kStatusBlockProtect012 | kStatusWriteEnabled | kStatusBusy;
constexpr uint8_t kWriteCheckLatch = kStatusWriteEnabled | kStatusBusy;

constexpr const char* kEraseFailed = "Failed Erasing Flash.";

constexpr std::array kFamilies = std::to_array<FlashFamily>({
    {
        .manufacturer = 0x20,
        .flashType = FLASH_MICRON,
        .setsSectorErase = true,
        .sectorErase = 3,
        .unknownType = "Unknown Numonyx/Micron Flash Type (0x%.2x)\n",
        .found = "Found Numonyx/Micron Flash (Pages=%d, Page Size=%d bytes, %d bits).\n",
        .writeCheckMask = kWriteCheckLatch,
        .sstPreamble = false,
        .wordProgram = false,
        .continuousStatus = true,
        .eraseFailed = kEraseFailed,
        .lower = kMicronLower,
        .unprotectsForPageZero = true,
        .flagStatus = true,
        .extendedAddress = true,
    },
    {
        .manufacturer = 0x9D,
        .flashType = FLASH_ISSI,
        .setsSectorErase = true,
        .sectorErase = 3000,
        .unknownType = "Unknown ISSI Flash Type (0x%.2x)\n",
        .found = "Found ISSI Flash (Pages=%d, Page Size=%d bytes, %d bits).\n",
        .writeCheckMask = kWriteCheckLatch,
        .sstPreamble = false,
        .wordProgram = false,
        .continuousStatus = false,
        .eraseFailed = kEraseFailed,
        .lower = kIssiLower,
        .unprotectsForPageZero = true,
        .flagStatus = false,
        .extendedAddress = false,
    },
    {
        .manufacturer = 0xBF,
        .flashType = FLASH_SST,
        .setsSectorErase = false,
        .sectorErase = 0,
        .unknownType = nullptr,
        .found = "Found SST Flash (Pages=%d, Page Size=%d bytes, %d bits).\n",
        .writeCheckMask = kWriteCheckUnprotected,
        .sstPreamble = true,
        .wordProgram = true,
        .continuousStatus = false,
        .eraseFailed = "Failed Erasing SST Flash.",
        .lower = kNoLower,
        .unprotectsForPageZero = false,
        .flagStatus = false,
        .extendedAddress = false,
    },
    {
        .manufacturer = 0xEF,
        .flashType = FLASH_WINBOND,
        .setsSectorErase = true,
        .sectorErase = 1,
        .unknownType = "Unknown Winbond Flash Type (0x%.2x)\n",
        .found = "Found Winbond Flash (Pages=%d, Page Size=%d bytes, %d bits).\n",
        .writeCheckMask = kWriteCheckUnprotected,
        .sstPreamble = false,
        .wordProgram = false,
        .continuousStatus = true,
        .eraseFailed = kEraseFailed,
        .lower = kNoLower,
        .unprotectsForPageZero = false,
        .flagStatus = false,
        .extendedAddress = false,
    },
});

// Before identification: nothing to protect, no preamble; the operations do not run then.
constexpr FlashFamily kNoFamily{
    .manufacturer = 0,
    .flashType = FLASH_NONE,
    .setsSectorErase = false,
    .sectorErase = 0,
    .unknownType = nullptr,
    .found = "",
    .writeCheckMask = kWriteCheckUnprotected,
    .sstPreamble = false,
    .wordProgram = false,
    .continuousStatus = false,
    .eraseFailed = kEraseFailed,
    .lower = kNoLower,
    .unprotectsForPageZero = false,
    .flagStatus = false,
    .extendedAddress = false,
};

// clang-format off
constexpr std::array kN25qSizes = std::to_array<Size>({
    {0x16, 16384}, {0x17, 32768}, {0x18, 65536}, {0x19, 131072}});
constexpr std::array kIs25lpSizes = std::to_array<Size>({{0x17, 32768}, {0x18, 65536}});
constexpr std::array kSst25Sizes = std::to_array<Size>({
    {0x8D, 2048}, {0x8E, 4096}, {0x41, 8192}, {0x4A, 16384}, {0x4B, 32768}});
constexpr std::array kW25xSizes = std::to_array<Size>({{0x13, 2048}});
constexpr std::array kW25qSizes = std::to_array<Size>({{0x14, 4096}, {0x15, 8192}});

const std::array kTypeGroups = std::to_array<TypeGroup>({
    {"Numonyx/Micron N25Q", 0x20, {0xBA, 0xBB},         "Unknown Numonyx/Micron N25Q Flash Size (0x%.2x)\n", kN25qSizes},
    {"ISSI IS25LP",         0x9D, {0x60, 0x60},         "Unknown ISSI IS25LP Flash Size (0x%.2x)\n",         kIs25lpSizes},
    {"SST 25VF",            0xBF, {kAnyType, kAnyType}, "Unknown SST Flash Size (0x%.2x)\n",                 kSst25Sizes},
    {"Winbond W25X",        0xEF, {0x30, 0x30},         "Unknown Winbond W25X Flash Size (0x%.2x)\n",        kW25xSizes},
    {"Winbond W25Q",        0xEF, {0x40, 0x40},         "Unknown Winbond W25Q Flash Size (0x%.2x)\n",        kW25qSizes},
});
// clang-format on

const FlashFamily* findFamily(uint8_t manufacturer) {
    for (const FlashFamily& family : kFamilies) {
        if (family.manufacturer == manufacturer)
            return &family;
    }
    return nullptr;
}

const TypeGroup* findTypeGroup(uint8_t manufacturer, uint8_t memoryType) {
    for (const TypeGroup& group : kTypeGroups) {
        if (group.manufacturer != manufacturer)
            continue;
        for (int type : group.memoryTypes) {
            if (type == kAnyType || type == memoryType)
                return &group;
        }
    }
    return nullptr;
}

const Size* findSize(const TypeGroup& group, uint8_t capacity) {
    for (const Size& size : group.sizes) {
        if (size.capacity == capacity)
            return &size;
    }
    return nullptr;
}

// The refusal names one byte; the operator gets all three and where the supported parts are
// listed. All zeros or all ones is what a missing or unpowered chip answers.
uint8_t refuse(const char* format, uint8_t shown, const uint8_t (&id)[3]) {
    printf(format, shown);
    const bool silent = (id[0] == 0x00 && id[1] == 0x00 && id[2] == 0x00) ||
                        (id[0] == 0xFF && id[1] == 0xFF && id[2] == 0xFF);
    Diag_Line(
        "the flash chip answered the JEDEC identification with %02X %02X %02X%s; "
        "'%s --help' lists the supported parts",
        id[0], id[1], id[2], silent ? " (is a chip fitted and powered?)" : "", Diag_ProgramName());
    return 0;
}

}  // namespace

void Spi_ReadJedecId(uint8_t (&id)[3]) {
    const uint8_t cmd[5] = {kReadJedecId, 0x00, 0x00, 0x00, 0x00};
    uint8_t reply[5] = {};
    Spi_Command(cmd, reply, sizeof cmd);
    id[0] = reply[1];
    id[1] = reply[2];
    id[2] = reply[3];
}

uint8_t Spi_Identify(uint8_t verbose) {
    uint8_t id[3] = {};
    Spi_ReadJedecId(id);
    return Spi_IdentifyId(id, verbose, nullptr);
}

uint8_t Spi_IdentifyId(const uint8_t (&id)[3], uint8_t verbose, SupportedPart* part) {
    const uint8_t manufacturer = id[0];
    const uint8_t memoryType = id[1];
    const uint8_t capacity = id[2];

    const FlashFamily* family = findFamily(manufacturer);
    if (family == nullptr)
        return refuse("Uknown Flash Manufacturer (0x%.2x)\n", manufacturer, id);
    const TypeGroup* group = findTypeGroup(manufacturer, memoryType);
    if (group == nullptr)
        return refuse(family->unknownType, memoryType, id);
    const Size* size = findSize(*group, capacity);
    if (size == nullptr)
        return refuse(group->unknownSize, capacity, id);

    g_flash.Pages = size->pages;
    // A new chip: its addressing is taken to be as at power-up.
    Spi_ResetSegment();
    g_flash.PageSize = kPageSize;
    if (family->setsSectorErase)
        g_flash.SectorErase = family->sectorErase;
    g_flash.FlashType = family->flashType;
    std::copy(std::begin(id), std::end(id), identifiedJedec);
    if (verbose) {
        printf(family->found, static_cast<int>(g_flash.Pages), static_cast<int>(g_flash.PageSize),
               static_cast<int>(g_flash.Pages * g_flash.PageSize * 8));
    }
    if (part != nullptr) {
        *part = {group->name,
                 manufacturer,
                 {group->memoryTypes[0], group->memoryTypes[1]},
                 capacity,
                 uint64_t{size->pages} * kPageSize};
    }
    return 1;
}

void Spi_IdentifiedJedec(uint8_t id[3]) {
    std::copy(std::begin(identifiedJedec), std::end(identifiedJedec), id);
}

void Spi_ListSupportedParts(void (*visit)(const SupportedPart& part)) {
    for (const TypeGroup& group : kTypeGroups) {
        for (const Size& size : group.sizes) {
            const SupportedPart part{group.name,
                                     group.manufacturer,
                                     {group.memoryTypes[0], group.memoryTypes[1]},
                                     size.capacity,
                                     uint64_t{size.pages} * kPageSize};
            visit(part);
        }
    }
}

const FlashFamily& Spi_Family() {
    for (const FlashFamily& family : kFamilies) {
        if (family.flashType == g_flash.FlashType)
            return family;
    }
    return kNoFamily;
}
