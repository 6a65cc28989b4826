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

// Busy times, datasheet-typical and maximum.
//
// N25Q: tPP 0.5 / 5 ms, tSE 0.7 / 3 s, tW 1.3 / 8 ms.
constexpr PartTimings kN25q{
    .page_program = 500 * kMicro, .sector_erase = 700 * kMilli, .status_write = 1300 * kMicro};
constexpr PartTimings kN25qMax{
    .page_program = 5 * kMilli, .sector_erase = 3000 * kMilli, .status_write = 8 * kMilli};
// IS25LP: tPP 0.2 / 0.8 ms, tSE 0.2 / 1 s, tW about 2 / 15 ms. The function register write has
// no published time; it is taken as the status write's.
constexpr PartTimings kIs25lp{.page_program = 200 * kMicro,
                              .sector_erase = 200 * kMilli,
                              .status_write = 2 * kMilli,
                              .function_write = 2 * kMilli};
constexpr PartTimings kIs25lpMax{.page_program = 800 * kMicro,
                                 .sector_erase = 1000 * kMilli,
                                 .status_write = 15 * kMilli,
                                 .function_write = 15 * kMilli};
// SST25VF B: tBP 7 / 10 us per byte or AAI word, tSE 18 / 25 ms; the status bits are volatile
// and take no tW.
constexpr PartTimings kSst25vfB{
    .page_program = 7 * kMicro, .word_program = 7 * kMicro, .sector_erase = 18 * kMilli};
constexpr PartTimings kSst25vfBMax{
    .page_program = 10 * kMicro, .word_program = 10 * kMicro, .sector_erase = 25 * kMilli};
// SST25VF064C: a real 256-byte page program (1.5 ms typical), no AAI. No page program maximum
// was at hand; it is taken as the N25Q's 5 ms.
constexpr PartTimings kSst25vf064c{.page_program = 1500 * kMicro, .sector_erase = 18 * kMilli};
constexpr PartTimings kSst25vf064cMax{.page_program = 5 * kMilli, .sector_erase = 25 * kMilli};
// Winbond: tPP 1 / 3 ms (W25X40), 0.7 / 3 ms (W25Q); tBE 0.15 / 2 s (the DV silicon's maximum);
// tW 10 / 15 ms.
constexpr PartTimings kW25x40{
    .page_program = 1 * kMilli, .sector_erase = 150 * kMilli, .status_write = 10 * kMilli};
constexpr PartTimings kW25x40Max{
    .page_program = 3 * kMilli, .sector_erase = 2000 * kMilli, .status_write = 15 * kMilli};
constexpr PartTimings kW25q{
    .page_program = 700 * kMicro, .sector_erase = 150 * kMilli, .status_write = 10 * kMilli};
constexpr PartTimings kW25qMax{
    .page_program = 3 * kMilli, .sector_erase = 2000 * kMilli, .status_write = 15 * kMilli};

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
// Where the layouts above put TB, BP3 and SEC, and the ISSI function register its TBS.
constexpr uint8_t kStatusTb = 0x20;
constexpr uint8_t kStatusBp3Micron = 0x40;  // above TB: the top bit of the BP number
constexpr uint8_t kStatusBp3 = 0x20;        // next to BP2 (IS25LP, SST25VF064C)
constexpr uint8_t kStatusSec = 0x40;
constexpr uint8_t kFunctionTbs = 0x02;

// SST status bits are all volatile and power up with every block protected: BP2..0 = 111 on the
// B parts (BP3 powers up 0 and is not decoded there). The 064C decodes four BP bits, so 0x1C
// would leave its lower half open; it is taken to power up with all four set, 0x3C, which keeps
// the family rule that an SST part starts fully locked.
constexpr uint8_t kSstVolatile = 0xBC;
constexpr uint8_t kSstLocked = 0x1C;
constexpr uint8_t kSst064cLocked = 0x3C;

// The N25Q JEDEC answer: after the three ID bytes, the length of what follows (the extended ID
// and factory data, 20 bytes in all).
constexpr uint8_t kN25qIdLength = 0x10;

constexpr Family M = Family::Micron;
constexpr Family I = Family::Issi;
constexpr Family S = Family::Sst;
constexpr Family W = Family::Winbond;

// Winbond W25Q80/W25Q16 share their IDs across BV and DV silicon; the rows model the DV parts,
// which have the 0x66/0x99 software reset. W25X40 has none, nor has any SST25VF.
// clang-format off
constexpr std::array kCatalogue = std::to_array<PartInfo>({
    {.name = "N25Q032A13", .jedec = {0x20, 0xBA, 0x16}, .size_bytes = 4 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25q032Writable,
     .protect_bits = 3, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "N25Q032A11", .jedec = {0x20, 0xBB, 0x16}, .size_bytes = 4 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25q032Writable,
     .protect_bits = 3, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "N25Q064A13", .jedec = {0x20, 0xBA, 0x17}, .size_bytes = 8 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25qWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3Micron, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "N25Q064A11", .jedec = {0x20, 0xBB, 0x17}, .size_bytes = 8 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25qWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3Micron, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "N25Q128A13", .jedec = {0x20, 0xBA, 0x18}, .size_bytes = 16 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25qWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3Micron, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "N25Q128A11", .jedec = {0x20, 0xBB, 0x18}, .size_bytes = 16 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25qWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3Micron, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "N25Q256A13", .jedec = {0x20, 0xBA, 0x19}, .size_bytes = 32 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25qWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3Micron, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_extended_address = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "N25Q256A11", .jedec = {0x20, 0xBB, 0x19}, .size_bytes = 32 * kMiB, .family = M,
     .id_extension_length = kN25qIdLength, .read_id_9e = true,
     .status_writable = kN25qWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3Micron, .tb_status_bit = kStatusTb,
     .has_flag_status = true, .has_extended_address = true, .has_soft_reset = true,
     .timings = kN25q, .timings_max = kN25qMax},
    {.name = "IS25LP064", .jedec = {0x9D, 0x60, 0x17}, .size_bytes = 8 * kMiB, .family = I,
     .status_writable = kIs25lpWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3, .tb_function_bit = kFunctionTbs,
     .has_function_register = true, .has_soft_reset = true,
     .timings = kIs25lp, .timings_max = kIs25lpMax},
    {.name = "IS25LP128", .jedec = {0x9D, 0x60, 0x18}, .size_bytes = 16 * kMiB, .family = I,
     .status_writable = kIs25lpWritable,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3, .tb_function_bit = kFunctionTbs,
     .has_function_register = true, .has_soft_reset = true,
     .timings = kIs25lp, .timings_max = kIs25lpMax},
    {.name = "SST25VF040B", .jedec = {0xBF, 0x25, 0x8D}, .size_bytes = 512 * kKiB, .family = S,
     .status_power_up = kSstLocked, .status_writable = kSstWritable,
     .status_volatile = kSstVolatile, .enable_write_status = true,
     .protect_bits = 3,
     .has_busy_output = true,
     .has_word_program = true, .byte_program_only = true,
     .timings = kSst25vfB, .timings_max = kSst25vfBMax},
    {.name = "SST25VF080B", .jedec = {0xBF, 0x25, 0x8E}, .size_bytes = 1 * kMiB, .family = S,
     .status_power_up = kSstLocked, .status_writable = kSstWritable,
     .status_volatile = kSstVolatile, .enable_write_status = true,
     .protect_bits = 3,
     .has_busy_output = true,
     .has_word_program = true, .byte_program_only = true,
     .timings = kSst25vfB, .timings_max = kSst25vfBMax},
    {.name = "SST25VF016B", .jedec = {0xBF, 0x25, 0x41}, .size_bytes = 2 * kMiB, .family = S,
     .status_power_up = kSstLocked, .status_writable = kSstWritable,
     .status_volatile = kSstVolatile, .enable_write_status = true,
     .protect_bits = 3,
     .has_busy_output = true,
     .has_word_program = true, .byte_program_only = true,
     .timings = kSst25vfB, .timings_max = kSst25vfBMax},
    {.name = "SST25VF032B", .jedec = {0xBF, 0x25, 0x4A}, .size_bytes = 4 * kMiB, .family = S,
     .status_power_up = kSstLocked, .status_writable = kSstWritable,
     .status_volatile = kSstVolatile, .enable_write_status = true,
     .protect_bits = 3,
     .has_busy_output = true,
     .has_word_program = true, .byte_program_only = true,
     .timings = kSst25vfB, .timings_max = kSst25vfBMax},
    {.name = "SST25VF064C", .jedec = {0xBF, 0x25, 0x4B}, .size_bytes = 8 * kMiB, .family = S,
     .status_power_up = kSst064cLocked, .status_writable = kSstWritable,
     .status_volatile = kSstVolatile, .enable_write_status = true,
     .protect_bits = 4, .bp3_status_bit = kStatusBp3,
     .has_busy_output = true,
     .timings = kSst25vf064c, .timings_max = kSst25vf064cMax},
    {.name = "W25X40", .jedec = {0xEF, 0x30, 0x13}, .size_bytes = 512 * kKiB, .family = W,
     .status_writable = kW25xWritable,
     .protect_bits = 3, .tb_status_bit = kStatusTb,
     .timings = kW25x40, .timings_max = kW25x40Max},
    {.name = "W25Q80", .jedec = {0xEF, 0x40, 0x14}, .size_bytes = 1 * kMiB, .family = W,
     .status_writable = kW25qWritable,
     .protect_bits = 3, .tb_status_bit = kStatusTb, .sec_status_bit = kStatusSec,
     .has_soft_reset = true,
     .timings = kW25q, .timings_max = kW25qMax},
    {.name = "W25Q16", .jedec = {0xEF, 0x40, 0x15}, .size_bytes = 2 * kMiB, .family = W,
     .status_writable = kW25qWritable,
     .protect_bits = 3, .tb_status_bit = kStatusTb, .sec_status_bit = kStatusSec,
     .has_soft_reset = true,
     .timings = kW25q, .timings_max = kW25qMax},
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
