// SPDX-License-Identifier: MIT
// The part catalogue: one row per flash chip the program identifies, read like a datasheet
// summary. The chip model reads its behaviour from the row; nothing here is code.
#include <array>
#include <cctype>
#include <string_view>

#include "platform/emu/flash_chip.h"

namespace emu {
namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;

// Busy times, datasheet-typical and maximum. Columns: page program (SST B: one byte), AAI word,
// 64 KiB erase, status write, function register write.
//
// N25Q: tPP 0.5 / 5 ms, tSE 0.7 / 3 s, tW 1.3 / 8 ms.
constexpr PartTimings kN25q{500 * kMicro, 0, 700 * kMilli, 1300 * kMicro, 0};
constexpr PartTimings kN25qMax{5 * kMilli, 0, 3000 * kMilli, 8 * kMilli, 0};
// IS25LP: tPP 0.2 / 0.8 ms, tSE 0.2 / 1 s, tW about 2 / 15 ms. The function register write has
// no published time; it is taken as the status write's.
constexpr PartTimings kIs25lp{200 * kMicro, 0, 200 * kMilli, 2 * kMilli, 2 * kMilli};
constexpr PartTimings kIs25lpMax{800 * kMicro, 0, 1000 * kMilli, 15 * kMilli, 15 * kMilli};
// SST25VF B: tBP 7 / 10 us per byte or AAI word, tSE 18 / 25 ms; the status bits are volatile
// and take no tW.
constexpr PartTimings kSst25vfB{7 * kMicro, 7 * kMicro, 18 * kMilli, 0, 0};
constexpr PartTimings kSst25vfBMax{10 * kMicro, 10 * kMicro, 25 * kMilli, 0, 0};
// SST25VF064C: a real 256-byte page program (1.5 ms typical), no AAI. No page program maximum
// was at hand; it is taken as the N25Q's 5 ms.
constexpr PartTimings kSst25vf064c{1500 * kMicro, 0, 18 * kMilli, 0, 0};
constexpr PartTimings kSst25vf064cMax{5 * kMilli, 0, 25 * kMilli, 0, 0};
// Winbond: tPP 1 / 3 ms (W25X40), 0.7 / 3 ms (W25Q); tBE 0.15 / 2 s (the DV silicon's maximum);
// tW 10 / 15 ms.
constexpr PartTimings kW25x40{1 * kMilli, 0, 150 * kMilli, 10 * kMilli, 0};
constexpr PartTimings kW25x40Max{3 * kMilli, 0, 2000 * kMilli, 15 * kMilli, 0};
constexpr PartTimings kW25q{700 * kMicro, 0, 150 * kMilli, 10 * kMilli, 0};
constexpr PartTimings kW25qMax{3 * kMilli, 0, 2000 * kMilli, 15 * kMilli, 0};

// Status register bits a WRSR may change, per layout:
//   N25Q032  SRWD . TB BP2 BP1 BP0     N25Q064..256  SRWD BP3 TB BP2 BP1 BP0
//   IS25LP   SRWD QE BP3 BP2 BP1 BP0   SST25VF       BPL . BP3 BP2 BP1 BP0
//   W25X40   SRP . TB BP2 BP1 BP0      W25Q          SRP0 SEC TB BP2 BP1 BP0
constexpr uint8_t kN25q032Writable = 0xBC;
constexpr uint8_t kN25qWritable = 0xFC;
constexpr uint8_t kIs25lpWritable = 0xFC;
constexpr uint8_t kSstWritable = 0xBC;
constexpr uint8_t kW25xWritable = 0xBC;
constexpr uint8_t kW25qWritable = 0xFC;

// SST status bits are all volatile and power up with every block protected: BP2..0 = 111 on the
// B parts (BP3 powers up 0 and is not decoded there). The 064C decodes four BP bits, so 0x1C
// would leave its lower half open; it is taken to power up with all four set, 0x3C, which keeps
// the family rule that an SST part starts fully locked.
constexpr uint8_t kSstVolatile = 0xBC;
constexpr uint8_t kSstLocked = 0x1C;
constexpr uint8_t kSst064cLocked = 0x3C;

constexpr Family M = Family::Micron;
constexpr Family I = Family::Issi;
constexpr Family S = Family::Sst;
constexpr Family W = Family::Winbond;

// Winbond W25Q80/W25Q16 share their IDs across BV and DV silicon; the rows model the DV parts,
// which have the 0x66/0x99 software reset. W25X40 has none, nor has any SST25VF.
// clang-format off
constexpr std::array kCatalogue = std::to_array<PartInfo>({
//   name           JEDEC               size     family power-up writable          volatile      AAI    byte-PP timings (typ, max)   BP reset
    {"N25Q032A13",  {0x20, 0xBA, 0x16},  4 * kMiB, M, 0x00,          kN25q032Writable, 0x00,         false, false, kN25q, kN25qMax,              3, true},
    {"N25Q032A11",  {0x20, 0xBB, 0x16},  4 * kMiB, M, 0x00,          kN25q032Writable, 0x00,         false, false, kN25q, kN25qMax,              3, true},
    {"N25Q064A13",  {0x20, 0xBA, 0x17},  8 * kMiB, M, 0x00,          kN25qWritable,    0x00,         false, false, kN25q, kN25qMax,              4, true},
    {"N25Q064A11",  {0x20, 0xBB, 0x17},  8 * kMiB, M, 0x00,          kN25qWritable,    0x00,         false, false, kN25q, kN25qMax,              4, true},
    {"N25Q128A13",  {0x20, 0xBA, 0x18}, 16 * kMiB, M, 0x00,          kN25qWritable,    0x00,         false, false, kN25q, kN25qMax,              4, true},
    {"N25Q128A11",  {0x20, 0xBB, 0x18}, 16 * kMiB, M, 0x00,          kN25qWritable,    0x00,         false, false, kN25q, kN25qMax,              4, true},
    {"N25Q256A13",  {0x20, 0xBA, 0x19}, 32 * kMiB, M, 0x00,          kN25qWritable,    0x00,         false, false, kN25q, kN25qMax,              4, true},
    {"N25Q256A11",  {0x20, 0xBB, 0x19}, 32 * kMiB, M, 0x00,          kN25qWritable,    0x00,         false, false, kN25q, kN25qMax,              4, true},
    {"IS25LP064",   {0x9D, 0x60, 0x17},  8 * kMiB, I, 0x00,          kIs25lpWritable,  0x00,         false, false, kIs25lp, kIs25lpMax,          4, true},
    {"IS25LP128",   {0x9D, 0x60, 0x18}, 16 * kMiB, I, 0x00,          kIs25lpWritable,  0x00,         false, false, kIs25lp, kIs25lpMax,          4, true},
    {"SST25VF040B", {0xBF, 0x25, 0x8D}, 512 * kKiB, S, kSstLocked,   kSstWritable,     kSstVolatile, true,  true,  kSst25vfB, kSst25vfBMax,     3, false},
    {"SST25VF080B", {0xBF, 0x25, 0x8E},  1 * kMiB, S, kSstLocked,    kSstWritable,     kSstVolatile, true,  true,  kSst25vfB, kSst25vfBMax,     3, false},
    {"SST25VF016B", {0xBF, 0x25, 0x41},  2 * kMiB, S, kSstLocked,    kSstWritable,     kSstVolatile, true,  true,  kSst25vfB, kSst25vfBMax,     3, false},
    {"SST25VF032B", {0xBF, 0x25, 0x4A},  4 * kMiB, S, kSstLocked,    kSstWritable,     kSstVolatile, true,  true,  kSst25vfB, kSst25vfBMax,     3, false},
    {"SST25VF064C", {0xBF, 0x25, 0x4B},  8 * kMiB, S, kSst064cLocked, kSstWritable,    kSstVolatile, false, false, kSst25vf064c, kSst25vf064cMax, 4, false},
    {"W25X40",      {0xEF, 0x30, 0x13}, 512 * kKiB, W, 0x00,         kW25xWritable,    0x00,         false, false, kW25x40, kW25x40Max,          3, false},
    {"W25Q80",      {0xEF, 0x40, 0x14},  1 * kMiB, W, 0x00,          kW25qWritable,    0x00,         false, false, kW25q, kW25qMax,              3, true},
    {"W25Q16",      {0xEF, 0x40, 0x15},  2 * kMiB, W, 0x00,          kW25qWritable,    0x00,         false, false, kW25q, kW25qMax,              3, true},
});
// clang-format on

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::span<const PartInfo> part_catalogue() {
    return kCatalogue;
}

const PartInfo* find_part(std::string_view name) {
    for (const PartInfo& part : kCatalogue) {
        if (same_name(part.name, name))
            return &part;
    }
    return nullptr;
}

}  // namespace emu
