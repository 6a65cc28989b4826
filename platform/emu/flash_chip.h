// SPDX-License-Identifier: MIT
// An SPI NOR flash part as the headstage's microcontroller sees it: chip select, a byte in for
// a byte out, deselect. Erase, program and register writes take effect at deselect, as on real
// parts; what a real part would ignore is ignored and noted, never asserted.
#ifndef HSFLASH_PLATFORM_EMU_FLASH_CHIP_H
#define HSFLASH_PLATFORM_EMU_FLASH_CHIP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/emu/virtual_clock.h"

namespace emu {

enum class Family { Micron, Issi, Sst, Winbond, Other };

// Busy times of one part.
struct PartTimings {
    Nanos page_program = 0;    // 256-byte page program (SST: one byte program)
    Nanos word_program = 0;    // SST auto-address-increment word (0 where the part has none)
    Nanos sector_erase = 0;    // 64 KiB erase 0xD8
    Nanos status_write = 0;    // status register write (0 where the bits are volatile)
    Nanos function_write = 0;  // ISSI function register write
};

// One row of the part catalogue: a datasheet summary. What differs between families is a named
// field here, read by the one generic model; a field left out means the part lacks the feature.
struct PartInfo {
    const char* name = "";  // e.g. "N25Q128A13" / "IS25LP128" / "SST25VF016B" / "W25Q16"
    uint8_t jedec[3] = {};  // manufacturer, memory type, capacity code
    uint32_t size_bytes = 0;
    Family family = Family::Other;  // the maker's family, for reports; behaviour reads the fields

    // Identification: what the JEDEC read (0x9F) clocks out after the three ID bytes. 0: the ID
    // again, round and round; otherwise this length byte, then extended ID and factory data,
    // which read as zero.
    uint8_t id_extension_length = 0;
    bool read_id_9e = false;  // 0x9E answers as 0x9F (Micron)

    // Status register.
    uint8_t status_power_up = 0;  // at power-up (SST: every block protected)
    uint8_t status_writable = 0;  // bits a status write may change
    uint8_t status_volatile = 0;  // bits not kept across power cycles (besides WIP and WEL)
    // 0x50 arms a status write for the next cycle without WEL (SST EWSR).
    bool enable_write_status = false;

    // Block protection: BP0..BP2 at status bits 2..4. 0 bits: no protection modelled.
    uint8_t protect_bits = 0;
    uint8_t bp3_status_bit = 0;  // where BP3 lives when protect_bits is 4
    // Where the top/bottom bit lives (set = bottom); neither: protection from the top only.
    uint8_t tb_status_bit = 0;
    uint8_t tb_function_bit = 0;  // in the function register (ISSI TBS)
    uint8_t sec_status_bit = 0;   // set: BP counts 4 KiB sectors, up to 32 KiB (Winbond SEC)

    // Registers and modes beside the status register.
    // Flag status register: 0x70 reads it, 0x50 clears it; a program or erase refused on a
    // protected sector sets its error bits and keeps WEL (Micron).
    bool has_flag_status = false;
    bool has_function_register = false;  // 0x48 reads, 0x42 writes its one-time bits (ISSI)
    bool has_busy_output = false;        // 0x70 / 0x80 switch SO to busy output (SST EBSY/DBSY)
    bool has_extended_address = false;   // 4-byte opcodes and the extended address (N25Q256)
    bool has_soft_reset = false;         // 0x66 reset enable, 0x99 reset memory

    // Programming.
    bool has_word_program = false;   // SST 0xAD auto-address-increment
    bool byte_program_only = false;  // SST B parts: 0x02 programs one byte

    PartTimings timings{};      // datasheet-typical
    PartTimings timings_max{};  // datasheet maximum
};

// Every part the program identifies, one table.
std::span<const PartInfo> part_catalogue();
// Case-insensitive lookup by name; nullptr when unknown.
const PartInfo* find_part(std::string_view name);

// Non-volatile state that must survive a power cycle (saved with the flash image).
struct ChipNvState {
    uint8_t status = 0;             // non-volatile status bits
    uint8_t function_register = 0;  // ISSI: one-time bits
};

// Faults a test can script on the chip itself.
struct ChipFaults {
    bool stuck_busy_after_erase = false;
    bool stuck_busy_after_program = false;
    bool wel_never_sets = false;
    // N25Q256: a write of the extended address register is taken (WEL drops) but the register
    // keeps its value, as a part whose write was lost on the way would show.
    bool extended_address_write_lost = false;
    // Read-back flips: when the byte at `address` is shifted out by a read, XOR it with `mask`.
    struct Flip {
        uint32_t address;
        uint8_t mask;
    };
    std::vector<Flip> read_flips;
};

class FlashChip {
  public:
    // `note` receives one line for every command the part ignores or rejects (busy, no WEL,
    // protected, unknown); it may be empty.
    FlashChip(const PartInfo& part, VirtualClock& clock,
              std::function<void(const std::string&)> note = {});
    // A part that answers the given JEDEC bytes with no other behaviour modelled
    // (reads, status, erase and program as a generic 256-byte-page part).
    FlashChip(const uint8_t jedec[3], uint32_t size_bytes, VirtualClock& clock,
              std::function<void(const std::string&)> note = {});
    ~FlashChip();
    FlashChip(const FlashChip&) = delete;
    FlashChip& operator=(const FlashChip&) = delete;

    void select();
    uint8_t exchange(uint8_t mosi);
    void deselect();
    // One whole chip-select cycle: select, every byte of `mosi` exchanged with the clock moving
    // on by `byte_time` after each, deselect. `miso` receives mosi.size() bytes. The same
    // result as the byte-by-byte calls; data runs (reads, page data, ignored cycles) go as
    // blocks.
    void transfer(std::span<const uint8_t> mosi, uint8_t* miso, Nanos byte_time);
    // One SST word-program cycle after the first (0xAD and two data bytes) when nothing in it
    // can go otherwise than straight through: the part in word-program mode, selected nowhere,
    // not busy. Then the same as transfer() of those three bytes, without the reply, and true;
    // false, with nothing done, when the cycle needs the byte-by-byte path.
    bool next_word(uint8_t first, uint8_t second, Nanos byte_time);
    // The firmware's run of such words over `pairs` (an even count of bytes): before each, a
    // wait while the part is busy (the clock moved to the end of the busy time) when that end is
    // at most `wait_limit` away. Stops before the first word that needs more (a longer wait, or
    // next_word would refuse it) and returns the bytes done.
    size_t next_words(std::span<const uint8_t> pairs, Nanos byte_time, Nanos wait_limit);

    // Volatile registers back to power-up values; contents and NV state are kept.
    void power_cycle();

    const PartInfo& part() const;
    bool busy() const;                  // WIP at the clock's current time
    Nanos busy_until() const;           // end of the current busy period (0 when idle)
    uint8_t status() const;             // the status register as RDSR would show it now
    uint8_t function_register() const;  // ISSI function register
    bool in_word_program() const;       // SST AAI mode
    uint8_t extended_address() const;   // N25Q256 extended address register (bit 0: A24)
    bool four_byte_mode() const;        // N25Q256 4-byte address mode

    // The whole contents as one array, for tests and set-up. Until the first call the part
    // stores only what was written (an erased part costs no memory); the contents are then
    // one array for the part's lifetime.
    std::vector<uint8_t>& memory();
    const std::vector<uint8_t>& memory() const;
    // Copies without asking for the whole array: `count` bytes from `offset` (within the size).
    void read_contents(uint32_t offset, uint8_t* out, size_t count) const;
    void write_contents(uint32_t offset, const uint8_t* data, size_t count);
    // Every byte erased, at no cost.
    void erase_all();
    ChipNvState nv_state() const;
    void set_nv_state(const ChipNvState& state);
    // Test set-up: put registers directly (no timing, no rules). force_status with bit 0 set
    // leaves the part busy until a force_status without it.
    void force_status(uint8_t value);
    void force_function_register(uint8_t value);

    ChipFaults& faults();
    void set_busy_scale(double scale);  // multiplies every busy time (1.0 = as the timings say)
    // Replaces the busy times the part was built with (its catalogue row's typical ones).
    void set_timings(const PartTimings& timings);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_FLASH_CHIP_H
