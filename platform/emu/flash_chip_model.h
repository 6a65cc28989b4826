// SPDX-License-Identifier: MIT
// The inner state of the SPI NOR model, shared by its files: command decode, block protection,
// storage and completion at deselect. Only the model's own sources include it.
#ifndef HSFLASH_PLATFORM_EMU_FLASH_CHIP_MODEL_H
#define HSFLASH_PLATFORM_EMU_FLASH_CHIP_MODEL_H

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "platform/emu/flash_chip.h"

namespace emu {

// Opcodes, datasheet names. 0x50 and 0x70 mean what the part's row says they mean.
constexpr uint8_t kWriteStatus = 0x01;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kPageProgram4Byte = 0x12;   // N25Q256
constexpr uint8_t kRead4Byte = 0x13;          // N25Q256
constexpr uint8_t kWriteFunction = 0x42;      // ISSI
constexpr uint8_t kReadFunction = 0x48;       // ISSI
constexpr uint8_t kEnableWriteStatus = 0x50;  // SST EWSR
constexpr uint8_t kClearFlagStatus = 0x50;    // Micron CLFSR
constexpr uint8_t kResetEnable = 0x66;
constexpr uint8_t kReadFlagStatus = 0x70;     // Micron RFSR
constexpr uint8_t kEnableBusyOutput = 0x70;   // SST EBSY
constexpr uint8_t kDisableBusyOutput = 0x80;  // SST DBSY
constexpr uint8_t kResetMemory = 0x99;
constexpr uint8_t kReadIdMicron = 0x9E;  // Micron alias of 0x9F
constexpr uint8_t kReadJedecId = 0x9F;
constexpr uint8_t kWordProgram = 0xAD;           // SST AAI
constexpr uint8_t kEnter4ByteAddress = 0xB7;     // N25Q256
constexpr uint8_t kWriteExtendedAddress = 0xC5;  // N25Q256
constexpr uint8_t kReadExtendedAddress = 0xC8;   // N25Q256
constexpr uint8_t kSectorErase = 0xD8;
constexpr uint8_t kSectorErase4Byte = 0xDC;  // N25Q256
constexpr uint8_t kExit4ByteAddress = 0xE9;  // N25Q256

// Status register.
constexpr uint8_t kStatusBusy = 0x01;         // WIP / BUSY
constexpr uint8_t kStatusWriteEnable = 0x02;  // WEL
constexpr uint8_t kStatusWordProgram = 0x40;  // SST AAI (read-only)
constexpr uint8_t kStatusBpLow3 = 0x1C;       // BP2..BP0 at bits 4..2
constexpr uint8_t kStatusBpShift = 2;
constexpr unsigned kBp3Weight = 8;  // BP3, wherever the part keeps it, is the BP number's top bit

// ISSI function register.
constexpr uint8_t kFunctionOneTime = 0xF2;  // IRL3..IRL0 and TBS: written 1, stay 1

// Micron flag status register.
constexpr uint8_t kFlagReady = 0x80;
constexpr uint8_t kFlagEraseError = 0x20;
constexpr uint8_t kFlagProgramError = 0x10;
constexpr uint8_t kFlagProtectionError = 0x02;
constexpr uint8_t kFlag4ByteAddress = 0x01;

// N25Q256 extended address register: bit 0 is A24, the rest reserved.
constexpr uint8_t kExtendedAddressA24 = 0x01;

constexpr uint32_t kIdBytes = 3;  // manufacturer, memory type, capacity

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kBlockSize = 64 * 1024;
constexpr uint32_t kChunkSize = kBlockSize;  // unit of the contents' storage (see Impl)
constexpr uint32_t kSmallSector = 4 * 1024;
constexpr uint32_t kSmallSectorLimit = 32 * 1024;
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kUndriven = 0xFF;  // MISO floats high while the part does not drive it
constexpr Nanos kForever = std::numeric_limits<Nanos>::max();

enum class Op {
    None,
    JedecId,
    ReadStatus,
    ReadFlagStatus,
    ReadFunction,
    ReadExtendedAddress,
    Read,
    WriteEnable,
    WriteDisable,
    PageProgram,
    SectorErase,
    WriteStatus,
    WriteFunction,
    WriteExtendedAddress,
    WordProgram,
    EnableWriteStatus,
    ClearFlagStatus,
    EnableBusyOutput,
    DisableBusyOutput,
    ResetEnable,
    ResetMemory,
    Enter4ByteAddress,
    Exit4ByteAddress,
};

enum class Phase { Opcode, Address, Data, Output, Ignore };

struct FlashChip::Impl {
    Impl(const PartInfo& info, VirtualClock& c, std::function<void(const std::string&)> n)
        : part(info),
          clock(c),
          note_sink(std::move(n)),
          chunks((info.size_bytes + kChunkSize - 1) / kChunkSize) {
        status_reg = stored_bits(part.status_power_up);
    }

    PartInfo part;
    std::string custom_name;  // backs part.name for a custom-JEDEC part
    VirtualClock& clock;
    std::function<void(const std::string&)> note_sink;
    // The contents: until someone asks for them whole (memory()), chunks that are allocated
    // when first written, a missing one reading as erased, so a run pays only for what it
    // writes; from then on one flat array.
    mutable std::vector<uint8_t> memory;
    mutable std::vector<std::unique_ptr<uint8_t[]>> chunks;
    mutable bool flat = false;
    ChipFaults faults;
    double busy_scale = 1.0;

    // Registers. status_reg holds the written bits only; WIP, WEL and AAI are composed on read.
    uint8_t status_reg = 0;
    uint8_t function_register = 0;
    uint8_t flag_errors = 0;
    bool wel = false;
    Nanos busy_until = 0;
    Nanos wel_shown_until = 0;  // WEL reads 1 until the cycle that clears it completes
    bool word_mode = false;
    uint32_t word_address = 0;
    bool busy_output = false;
    uint8_t extended_address = 0;
    bool four_byte = false;
    // Set by the CS cycle just before: 0x50 arms an SST status write, 0x66 a reset.
    bool write_status_armed = false;
    bool reset_armed = false;

    // The command of the current CS cycle.
    bool selected = false;
    Phase phase = Phase::Opcode;
    Op op = Op::None;
    unsigned address_bytes = 0;
    unsigned address_count = 0;
    uint32_t address = 0;
    uint32_t data_count = 0;
    std::array<uint8_t, 2> first_data{};
    std::array<uint8_t, kPageSize> page{};
    std::bitset<kPageSize> page_written;
    uint32_t out_index = 0;
    uint32_t target = 0;  // the address resolved once all its bytes are in; a read moves it on

    // --- helpers --------------------------------------------------------------------------

    void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!note_sink)
            return;
        char line[160];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        note_sink(line);
    }

    uint8_t stored_bits(uint8_t value) const {
        uint8_t composed = kStatusBusy | kStatusWriteEnable;
        if (part.has_word_program)
            composed |= kStatusWordProgram;
        return value & static_cast<uint8_t>(~composed);
    }

    bool extended_addressing() const { return part.has_extended_address; }

    bool busy() const { return clock.now() < busy_until; }

    uint8_t status() const {
        uint8_t s = status_reg;
        if (word_mode)
            s |= kStatusWordProgram;
        if (wel || clock.now() < wel_shown_until)
            s |= kStatusWriteEnable;
        if (busy())
            s |= kStatusBusy;
        return s;
    }

    uint8_t flag_status() const {
        uint8_t f = flag_errors;
        if (!busy())
            f |= kFlagReady;
        if (four_byte)
            f |= kFlag4ByteAddress;
        return f;
    }

    Nanos scaled(Nanos t) const {
        if (busy_scale == 1.0)
            return t;  // the usual scale, once per word on SST parts
        return static_cast<Nanos>(std::llround(static_cast<double>(t) * busy_scale));
    }

    // Busy for `time`, or for ever when a fault keeps the part stuck.
    void start_busy(Nanos time, bool stuck) {
        busy_until = stuck ? kForever : clock.now() + scaled(time);
    }

    // WEL is cleared by the internal cycle but reads 1 until that cycle ends.
    void drop_wel_with_cycle() {
        wel = false;
        wel_shown_until = busy_until;
    }

    // The internal cycle of a program, erase or register write.
    void run_cycle(Nanos time, bool stuck) {
        start_busy(time, stuck);
        drop_wel_with_cycle();
    }

    // The protected address range [begin, end) as the block-protect bits decode it.
    struct Range {
        uint32_t begin = 0;
        uint32_t end = 0;
    };
    // Decoded once per register state: a word program asks for every word.
    Range protected_range() const {
        const uint16_t key = static_cast<uint16_t>(status_reg << 8 | function_register);
        if (!range_cached || key != range_key) {
            range = decode_protected_range();
            range_key = key;
            range_cached = true;
        }
        return range;
    }
    mutable Range range;
    mutable uint16_t range_key = 0;
    mutable bool range_cached = false;

    Range decode_protected_range() const;

    bool is_protected(uint32_t begin, uint32_t length) const {
        const Range r = protected_range();
        return begin < r.end && uint64_t{begin} + length > r.begin;
    }

    // A program or erase aimed at protected memory is not executed. Micron keeps WEL and
    // flags the error; the other families have no error register, and here they drop WEL as
    // if the cycle had run and ended at once, so a retry must enable writes again.
    void reject_protected(uint8_t error_flag);

    // Addresses beyond the array wrap. On the N25Q256 a 3-byte address takes A24 from the
    // extended address register; a read running past the end of the array, in either segment,
    // continues at 0x000000 (the datasheet leaves the 16 MiB crossing open).
    uint32_t resolve(uint32_t raw) const;

    // The cells from `at` to the end of its chunk (flat: to the end of the array).
    const uint8_t* cells(uint32_t at) const {
        if (flat)
            return memory.data() + at;
        const std::unique_ptr<uint8_t[]>& chunk = chunks[at / kChunkSize];
        return (chunk ? chunk.get() : erased_chunk().data()) + at % kChunkSize;
    }
    uint8_t* writable_cells(uint32_t at) {
        if (flat)
            return memory.data() + at;
        std::unique_ptr<uint8_t[]>& chunk = chunks[at / kChunkSize];
        if (!chunk) {
            chunk = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
            std::fill_n(chunk.get(), kChunkSize, kErased);
        }
        return chunk.get() + at % kChunkSize;
    }
    // How many cells from `at` cells(at) reaches.
    uint32_t run_from(uint32_t at) const {
        if (flat)
            return part.size_bytes - at;
        return std::min(part.size_bytes - at, kChunkSize - at % kChunkSize);
    }
    static const std::array<uint8_t, kChunkSize>& erased_chunk() {
        static const std::array<uint8_t, kChunkSize> erased = [] {
            std::array<uint8_t, kChunkSize> a;
            a.fill(kErased);
            return a;
        }();
        return erased;
    }
    void erase_range(uint32_t begin, uint32_t end);
    void make_flat() const;

    uint8_t read_byte(uint32_t at) const {
        uint8_t value = *cells(at);
        for (const ChipFaults::Flip& flip : faults.read_flips) {
            if (flip.address == at)
                value ^= flip.mask;
        }
        return value;
    }

    uint8_t jedec_byte(uint32_t index) const;

    // --- decode -----------------------------------------------------------------------------

    Op decode(uint8_t code) const;
    unsigned address_length(uint8_t code, Op decoded) const;
    static bool is_output(Op o);
    void ignore();
    void begin(uint8_t code);
    void take_address_byte(uint8_t byte);
    void take_data_byte(uint8_t byte);
    // The data phase of a page program as a block: the same slots and bits as take_data_byte.
    void take_data_block(const uint8_t* data, size_t n);
    // A read's output as a block: memory from `target` on, wrapping round the array, with the
    // scripted flips applied.
    void read_block(uint8_t* out, size_t n);
    // `n` status bytes clocked out `byte_time` apart from now, the clock moved past them: the
    // register changes only where the busy time or the shown write-enable latch ends, so the
    // bytes go in runs between those moments.
    void status_block(uint8_t* out, size_t n, Nanos byte_time);
    uint8_t output_byte();

    // --- completion at deselect ---------------------------------------------------------------

    bool address_complete(const char* what);
    bool need_write_enable(const char* what, uint32_t at);
    bool need_write_enable(const char* what);
    void complete();
    void complete_page_program();
    void complete_sector_erase();
    void complete_write_status();
    void complete_write_function();
    void complete_word_program();
    // Reset enable + reset memory; a power cycle clears this and more.
    void soft_reset();
    void reset_cycle();
};

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_FLASH_CHIP_MODEL_H
