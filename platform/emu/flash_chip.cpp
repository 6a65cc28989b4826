// SPDX-License-Identifier: MIT
// The SPI NOR model: chip select starts a command, the opcode byte decides how many address and
// data bytes follow, and deselect completes it. Reads answer byte by byte; writes, erases and
// register writes act at deselect and then keep the part busy on the virtual clock.
#include "platform/emu/flash_chip.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace emu {
namespace {

// Opcodes, datasheet names. Some codes mean different things per family (0x50, 0x70).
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
constexpr uint8_t kStatusBpLow4 = 0x3C;       // BP3..BP0 at bits 5..2 (ISSI, SST)
constexpr uint8_t kStatusBpShift = 2;
constexpr uint8_t kMicronBp3 = 0x40;
constexpr unsigned kMicronBp3Weight = 8;    // BP3 is the top bit of the BP number
constexpr uint8_t kStatusTopBottom = 0x20;  // Micron TB, Winbond TB: set = bottom
constexpr uint8_t kWinbondSec = 0x40;       // BP counts 4 KiB sectors

// ISSI function register.
constexpr uint8_t kFunctionTopBottom = 0x02;  // TBS: set = bottom
constexpr uint8_t kFunctionOneTime = 0xF2;    // IRL3..IRL0 and TBS: written 1, stay 1

// Micron flag status register.
constexpr uint8_t kFlagReady = 0x80;
constexpr uint8_t kFlagEraseError = 0x20;
constexpr uint8_t kFlagProgramError = 0x10;
constexpr uint8_t kFlagProtectionError = 0x02;
constexpr uint8_t kFlag4ByteAddress = 0x01;

// N25Q256 extended address register: bit 0 is A24, the rest reserved.
constexpr uint8_t kExtendedAddressA24 = 0x01;

// Micron JEDEC answer after the three ID bytes: the length of what follows, then the extended
// ID and factory data (20 bytes in all), which this model reads as zero, as it does past them.
constexpr uint8_t kMicronIdLength = 0x10;
constexpr uint32_t kIdBytes = 3;  // manufacturer, memory type, capacity

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kBlockSize = 64 * 1024;
constexpr uint32_t kChunkSize = kBlockSize;  // unit of the contents' storage (see Impl)
constexpr uint32_t kSmallSector = 4 * 1024;
constexpr uint32_t kSmallSectorLimit = 32 * 1024;
constexpr uint32_t kThreeByteSpan = 1u << 24;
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

}  // namespace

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

    bool extended_addressing() const {
        return part.family == Family::Micron && part.size_bytes > kThreeByteSpan;
    }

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

    Range decode_protected_range() const {
        if (part.protect_bits == 0)
            return {};
        const unsigned all = (1u << part.protect_bits) - 1;
        unsigned n;
        if (part.family == Family::Micron) {
            n = (status_reg & kStatusBpLow3) >> kStatusBpShift;
            if (part.protect_bits == 4 && (status_reg & kMicronBp3))
                n |= kMicronBp3Weight;
        } else {
            const uint8_t mask = part.protect_bits == 4 ? kStatusBpLow4 : kStatusBpLow3;
            n = (status_reg & mask) >> kStatusBpShift;
        }
        if (n == 0)
            return {};
        const uint64_t size = part.size_bytes;
        uint64_t length;
        if (n == all) {
            length = size;
        } else if (part.family == Family::Winbond && (part.status_writable & kWinbondSec) &&
                   (status_reg & kWinbondSec)) {
            length = std::min<uint64_t>(uint64_t{kSmallSector} << (n - 1), kSmallSectorLimit);
        } else {
            length = std::min<uint64_t>(uint64_t{kBlockSize} << (n - 1), size);
        }
        bool bottom = false;
        switch (part.family) {
            case Family::Micron:
            case Family::Winbond:
                bottom = status_reg & kStatusTopBottom;
                break;
            case Family::Issi:
                bottom = function_register & kFunctionTopBottom;
                break;
            default:
                break;  // SST protects from the top only
        }
        if (bottom)
            return {0, static_cast<uint32_t>(length)};
        return {static_cast<uint32_t>(size - length), static_cast<uint32_t>(size)};
    }

    bool is_protected(uint32_t begin, uint32_t length) const {
        const Range r = protected_range();
        return begin < r.end && uint64_t{begin} + length > r.begin;
    }

    // A program or erase aimed at protected memory is not executed. Micron keeps WEL and
    // flags the error; the other families have no error register, and here they drop WEL as
    // if the cycle had run and ended at once, so a retry must enable writes again.
    void reject_protected(uint8_t error_flag) {
        if (part.family == Family::Micron) {
            flag_errors |= kFlagProtectionError | error_flag;
        } else {
            wel = false;
        }
    }

    // Addresses beyond the array wrap. On the N25Q256 a 3-byte address takes A24 from the
    // extended address register; a read running past the end of the array, in either segment,
    // continues at 0x000000 (the datasheet leaves the 16 MiB crossing open).
    uint32_t resolve(uint32_t raw) const {
        uint64_t a = raw;
        if (extended_addressing() && address_bytes == 3)
            a |= uint64_t{extended_address} << 24;
        return static_cast<uint32_t>(a % part.size_bytes);
    }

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
    void erase_range(uint32_t begin, uint32_t end) {
        if (!flat && begin % kChunkSize == 0 && (end % kChunkSize == 0 || end == part.size_bytes)) {
            for (uint32_t c = begin / kChunkSize; c * kChunkSize < end; ++c)
                chunks[c].reset();
            return;
        }
        for (uint32_t at = begin; at < end;) {
            const uint32_t n = std::min(end - at, run_from(at));
            std::fill_n(writable_cells(at), n, kErased);
            at += n;
        }
    }
    void make_flat() const {
        if (flat)
            return;
        memory.resize(part.size_bytes);
        for (uint32_t at = 0; at < part.size_bytes;) {
            const uint32_t n = run_from(at);
            std::copy_n(cells(at), n, memory.data() + at);
            at += n;
        }
        chunks.clear();
        chunks.shrink_to_fit();
        flat = true;
    }

    uint8_t read_byte(uint32_t at) const {
        uint8_t value = *cells(at);
        for (const ChipFaults::Flip& flip : faults.read_flips) {
            if (flip.address == at)
                value ^= flip.mask;
        }
        return value;
    }

    uint8_t jedec_byte(uint32_t index) const {
        if (index < kIdBytes)
            return part.jedec[index];
        if (part.family == Family::Micron)
            return index == kIdBytes ? kMicronIdLength : 0x00;
        return part.jedec[index % kIdBytes];  // the others repeat their ID while clocked
    }

    // --- decode -----------------------------------------------------------------------------

    Op decode(uint8_t code) const {
        const Family f = part.family;
        const bool extended = extended_addressing();
        switch (code) {
            case kReadJedecId:
                return Op::JedecId;
            case kReadIdMicron:
                return f == Family::Micron ? Op::JedecId : Op::None;
            case kReadStatus:
                return Op::ReadStatus;
            case kRead:
                return Op::Read;
            case kWriteEnable:
                return Op::WriteEnable;
            case kWriteDisable:
                return Op::WriteDisable;
            case kPageProgram:
                return Op::PageProgram;
            case kSectorErase:
                return Op::SectorErase;
            case kWriteStatus:
                return Op::WriteStatus;
            case kReadFunction:
                return f == Family::Issi ? Op::ReadFunction : Op::None;
            case kWriteFunction:
                return f == Family::Issi ? Op::WriteFunction : Op::None;
            case kWordProgram:
                return part.has_word_program ? Op::WordProgram : Op::None;
            case kResetEnable:
                return part.has_soft_reset ? Op::ResetEnable : Op::None;
            case kResetMemory:
                return part.has_soft_reset ? Op::ResetMemory : Op::None;
            case kDisableBusyOutput:
                return f == Family::Sst ? Op::DisableBusyOutput : Op::None;
            case kRead4Byte:
                return extended ? Op::Read : Op::None;
            case kPageProgram4Byte:
                return extended ? Op::PageProgram : Op::None;
            case kSectorErase4Byte:
                return extended ? Op::SectorErase : Op::None;
            case kEnter4ByteAddress:
                return extended ? Op::Enter4ByteAddress : Op::None;
            case kExit4ByteAddress:
                return extended ? Op::Exit4ByteAddress : Op::None;
            case kReadExtendedAddress:
                return extended ? Op::ReadExtendedAddress : Op::None;
            case kWriteExtendedAddress:
                return extended ? Op::WriteExtendedAddress : Op::None;
            default:
                break;
        }
        static_assert(kEnableWriteStatus == kClearFlagStatus);
        static_assert(kEnableBusyOutput == kReadFlagStatus);
        if (code == kEnableWriteStatus && f == Family::Sst)
            return Op::EnableWriteStatus;
        if (code == kClearFlagStatus && f == Family::Micron)
            return Op::ClearFlagStatus;
        if (code == kEnableBusyOutput && f == Family::Sst)
            return Op::EnableBusyOutput;
        if (code == kReadFlagStatus && f == Family::Micron)
            return Op::ReadFlagStatus;
        return Op::None;
    }

    unsigned address_length(uint8_t code, Op decoded) const {
        switch (decoded) {
            case Op::Read:
            case Op::PageProgram:
            case Op::SectorErase:
                if (code == kRead4Byte || code == kPageProgram4Byte || code == kSectorErase4Byte)
                    return 4;
                return four_byte ? 4 : 3;
            case Op::WordProgram:
                return word_mode ? 0 : 3;  // later AAI cycles carry no address
            default:
                return 0;
        }
    }

    static bool is_output(Op o) {
        return o == Op::JedecId || o == Op::ReadStatus || o == Op::ReadFlagStatus ||
               o == Op::ReadFunction || o == Op::ReadExtendedAddress || o == Op::Read;
    }

    void ignore() {
        op = Op::None;
        phase = Phase::Ignore;
    }

    void begin(uint8_t code) {
        const Op decoded = decode(code);
        const bool status_read = decoded == Op::ReadStatus || decoded == Op::ReadFlagStatus;
        if (busy() && !status_read) {
            note("ignored 0x%02X while busy", code);
            return ignore();
        }
        if (word_mode && decoded != Op::WordProgram && decoded != Op::ReadStatus &&
            decoded != Op::WriteDisable) {
            note("ignored 0x%02X during word program", code);
            return ignore();
        }
        if (word_mode && decoded == Op::ReadStatus && busy_output) {
            note("ignored 0x%02X during word program with busy output enabled", code);
            return ignore();
        }
        if (decoded == Op::None) {
            note("unknown opcode 0x%02X ignored", code);
            return ignore();
        }
        op = decoded;
        address_bytes = address_length(code, decoded);
        if (address_bytes > 0) {
            phase = Phase::Address;
        } else {
            phase = is_output(op) ? Phase::Output : Phase::Data;
        }
    }

    void take_address_byte(uint8_t byte) {
        address = (address << 8) | byte;
        if (++address_count < address_bytes)
            return;
        target = resolve(address);
        phase = op == Op::Read ? Phase::Output : Phase::Data;
    }

    void take_data_byte(uint8_t byte) {
        if (data_count < first_data.size())
            first_data[data_count] = byte;
        if (op == Op::PageProgram && !part.byte_program_only) {
            // Past the end of the page the bytes wrap to its start; later bytes replace
            // earlier ones, so more than 256 leave the last 256.
            const uint32_t slot = (target + data_count) % kPageSize;
            page[slot] = byte;
            page_written.set(slot);
        }
        ++data_count;
    }

    // The data phase of a page program as a block: the same slots and bits as take_data_byte.
    void take_data_block(const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n && data_count + i < first_data.size(); ++i)
            first_data[data_count + i] = data[i];
        if (op == Op::PageProgram && !part.byte_program_only) {
            // Only the last 256 bytes can survive the wrap.
            const size_t skip = n > kPageSize ? n - kPageSize : 0;
            uint32_t slot = static_cast<uint32_t>((target + data_count + skip) % kPageSize);
            for (size_t i = skip; i < n; ++i) {
                page[slot] = data[i];
                slot = (slot + 1) % kPageSize;
            }
            if (n - skip >= kPageSize) {
                page_written.set();
            } else {
                uint32_t s = static_cast<uint32_t>((target + data_count + skip) % kPageSize);
                for (size_t i = skip; i < n; ++i, s = (s + 1) % kPageSize)
                    page_written.set(s);
            }
        }
        data_count += static_cast<uint32_t>(n);
    }

    // A read's output as a block: memory from `target` on, wrapping round the array, with the
    // scripted flips applied.
    void read_block(uint8_t* out, size_t n) {
        const uint32_t size = part.size_bytes;
        const uint32_t start = target;
        size_t done = 0;
        while (done < n) {
            const size_t run = std::min<size_t>(n - done, run_from(target));
            std::copy_n(cells(target), run, out + done);
            done += run;
            target = static_cast<uint32_t>((target + run) % size);
        }
        for (const ChipFaults::Flip& flip : faults.read_flips) {
            if (flip.address >= size)
                continue;
            // Every position of the block that shows this address.
            size_t first = (flip.address + size - start) % size;
            for (size_t i = first; i < n; i += size)
                out[i] ^= flip.mask;
        }
    }

    uint8_t output_byte() {
        switch (op) {
            case Op::JedecId:
                return jedec_byte(out_index++);
            case Op::ReadStatus:
                return status();
            case Op::ReadFlagStatus:
                return flag_status();
            case Op::ReadFunction:
                return function_register;
            case Op::ReadExtendedAddress:
                return extended_address;
            case Op::Read: {
                const uint8_t value = read_byte(target);
                target = (target + 1) % part.size_bytes;  // wraps round the array
                return value;
            }
            default:
                return kUndriven;
        }
    }

    // --- completion at deselect ---------------------------------------------------------------

    bool address_complete(const char* what) {
        if (address_count >= address_bytes)
            return true;
        note("%s cut short after %u of %u address bytes, ignored", what, address_count,
             address_bytes);
        return false;
    }

    bool need_write_enable(const char* what, uint32_t at) {
        if (wel)
            return true;
        note("%s at 0x%06X ignored: no write enable", what, at);
        return false;
    }

    bool need_write_enable(const char* what) {
        if (wel)
            return true;
        note("%s ignored: no write enable", what);
        return false;
    }

    void complete() {
        switch (op) {
            case Op::WriteEnable:
                if (faults.wel_never_sets) {
                    note("write enable ignored: the latch never sets (fault)");
                } else {
                    wel = true;
                }
                break;
            case Op::WriteDisable:
                wel = false;
                word_mode = false;
                break;
            case Op::PageProgram:
                complete_page_program();
                break;
            case Op::SectorErase:
                complete_sector_erase();
                break;
            case Op::WriteStatus:
                complete_write_status();
                break;
            case Op::WriteFunction:
                complete_write_function();
                break;
            case Op::WordProgram:
                complete_word_program();
                break;
            case Op::ClearFlagStatus:
                flag_errors = 0;
                break;
            case Op::EnableBusyOutput:
                busy_output = true;
                break;
            case Op::DisableBusyOutput:
                busy_output = false;
                break;
            case Op::ResetMemory:
                if (reset_armed) {
                    soft_reset();
                } else {
                    note("reset ignored: no reset enable just before");
                }
                break;
            case Op::Enter4ByteAddress:
            case Op::Exit4ByteAddress:
                if (need_write_enable("address mode change")) {
                    four_byte = op == Op::Enter4ByteAddress;
                    wel = false;
                }
                break;
            case Op::WriteExtendedAddress:
                if (data_count == 0) {
                    note("extended address write ignored: no data");
                } else if (need_write_enable("extended address write")) {
                    extended_address = first_data[0] & kExtendedAddressA24;
                    wel = false;
                }
                break;
            default:
                break;  // reads, arming commands and ignored cycles have nothing to complete
        }
    }

    void complete_page_program() {
        if (!address_complete("page program"))
            return;
        const uint32_t at = target;
        if (data_count == 0) {
            note("page program at 0x%06X ignored: no data", at);
            return;
        }
        if (!need_write_enable("page program", at))
            return;
        const uint32_t page_base = at - at % kPageSize;
        const bool blocked =
            part.byte_program_only ? is_protected(at, 1) : is_protected(page_base, kPageSize);
        if (blocked) {
            note("page program at 0x%06X ignored: protected", at);
            return reject_protected(kFlagProgramError);
        }
        if (part.byte_program_only) {
            *writable_cells(at) &= first_data[0];  // one byte; the rest of the cycle is not used
        } else if (page_written.all() && page_base + kPageSize <= part.size_bytes) {
            // The usual whole page: no slot to skip, no wrap round the array.
            // A page never straddles a chunk.
            uint8_t* target_cells = writable_cells(page_base);
            for (uint32_t slot = 0; slot < kPageSize; ++slot)
                target_cells[slot] &= page[slot];
        } else {
            for (uint32_t slot = 0; slot < kPageSize; ++slot) {
                if (page_written.test(slot))
                    *writable_cells((page_base + slot) % part.size_bytes) &= page[slot];
            }
        }
        run_cycle(part.timings.page_program, faults.stuck_busy_after_program);
    }

    void complete_sector_erase() {
        if (!address_complete("erase"))
            return;
        const uint32_t at = target;
        const uint32_t block = at - at % kBlockSize;
        if (!need_write_enable("erase", at))
            return;
        if (is_protected(block, kBlockSize)) {
            note("erase of protected sector 0x%06X ignored", block);
            return reject_protected(kFlagEraseError);
        }
        const uint32_t end = std::min<uint32_t>(block + kBlockSize, part.size_bytes);
        erase_range(block, end);
        run_cycle(part.timings.sector_erase, faults.stuck_busy_after_erase);
    }

    void complete_write_status() {
        if (data_count == 0) {
            note("status write ignored: no data");
            return;
        }
        // SST parts also accept a status write armed by EWSR in the cycle just before.
        const bool armed = wel || (part.family == Family::Sst && write_status_armed);
        if (!armed) {
            note(part.family == Family::Sst ? "status write ignored: no write enable or EWSR"
                                            : "status write ignored: no write enable");
            return;
        }
        // A second byte (Winbond W25Q status register 2) is not modelled and is ignored.
        const uint8_t writable = part.status_writable;
        status_reg = stored_bits((status_reg & ~writable) | (first_data[0] & writable));
        run_cycle(part.timings.status_write, false);
    }

    void complete_write_function() {
        if (data_count == 0) {
            note("function register write ignored: no data");
            return;
        }
        if (!need_write_enable("function register write"))
            return;
        // One-time bits: a 1 written stays 1; a 0 written changes nothing.
        function_register |= first_data[0] & kFunctionOneTime;
        run_cycle(part.timings.function_write, false);
    }

    void complete_word_program() {
        if (!address_complete("word program"))
            return;
        const bool first_cycle = !word_mode;
        const uint32_t at = first_cycle ? target & ~1u : word_address;
        if (data_count < 2) {
            note("word program at 0x%06X ignored: %u data bytes", at, data_count);
            return;
        }
        if (first_cycle) {
            if (!need_write_enable("word program", at))
                return;
            if (is_protected(at, 2)) {
                note("word program at 0x%06X ignored: protected", at);
                return reject_protected(kFlagProgramError);
            }
        }
        // `at` is even: both bytes lie in one chunk.
        uint8_t* word = writable_cells(at);
        word[0] &= first_data[0];
        word[1] &= first_data[1];
        word_mode = true;
        word_address = at + 2;
        start_busy(part.timings.word_program, faults.stuck_busy_after_program);
        // The mode ends by itself at the top of unprotected memory.
        if (word_address >= part.size_bytes || is_protected(word_address, 2)) {
            word_mode = false;
            drop_wel_with_cycle();
        }
    }

    // Reset enable + reset memory; a power cycle clears this and more.
    void soft_reset() {
        wel = false;
        wel_shown_until = 0;
        flag_errors = 0;
        four_byte = false;
        extended_address = 0;
    }

    void reset_cycle() {
        phase = Phase::Opcode;
        op = Op::None;
        address_bytes = 0;
        address_count = 0;
        address = 0;
        target = 0;
        data_count = 0;
        page_written.reset();
        out_index = 0;
    }
};

FlashChip::FlashChip(const PartInfo& part, VirtualClock& clock,
                     std::function<void(const std::string&)> note)
    : impl_(std::make_unique<Impl>(part, clock, std::move(note))) {}

namespace {

// A part known only by its ID: plain 256-byte pages, no block protection, typical times.
PartInfo generic_part(const uint8_t jedec[3], uint32_t size_bytes) {
    PartInfo info{};
    info.name = "";
    std::copy(jedec, jedec + 3, info.jedec);
    info.size_bytes = std::max<uint32_t>(size_bytes, kPageSize);
    info.family = Family::Other;
    info.status_power_up = 0x00;
    info.status_writable = static_cast<uint8_t>(~(kStatusBusy | kStatusWriteEnable));
    info.status_volatile = 0x00;
    info.has_word_program = false;
    info.byte_program_only = false;
    info.timings = {500 * kMicro, 0, 500 * kMilli, 1 * kMilli, 0};
    info.timings_max = {5 * kMilli, 0, 3000 * kMilli, 15 * kMilli, 0};
    info.protect_bits = 0;
    info.has_soft_reset = true;
    return info;
}

}  // namespace

FlashChip::FlashChip(const uint8_t jedec[3], uint32_t size_bytes, VirtualClock& clock,
                     std::function<void(const std::string&)> note)
    : impl_(std::make_unique<Impl>(generic_part(jedec, size_bytes), clock, std::move(note))) {
    char name[32];
    std::snprintf(name, sizeof name, "JEDEC %02X %02X %02X", jedec[0], jedec[1], jedec[2]);
    impl_->custom_name = name;
    impl_->part.name = impl_->custom_name.c_str();
}

FlashChip::~FlashChip() = default;

void FlashChip::select() {
    if (impl_->selected)
        impl_->note("chip select while selected: unfinished command dropped");
    impl_->selected = true;
    impl_->reset_cycle();
}

uint8_t FlashChip::exchange(uint8_t mosi) {
    Impl& c = *impl_;
    if (!c.selected) {
        c.note("byte 0x%02X without chip select ignored", mosi);
        return kUndriven;
    }
    switch (c.phase) {
        case Phase::Opcode:
            c.begin(mosi);
            break;
        case Phase::Address:
            c.take_address_byte(mosi);
            break;
        case Phase::Data:
            c.take_data_byte(mosi);
            break;
        case Phase::Output:
            return c.output_byte();
        case Phase::Ignore:
            break;
    }
    return kUndriven;
}

void FlashChip::transfer(std::span<const uint8_t> mosi, uint8_t* miso, Nanos byte_time) {
    Impl& c = *impl_;
    select();
    const size_t n = mosi.size();
    size_t i = 0;
    while (i < n) {
        // Status and ID reads look at the clock byte by byte; reads of memory, page data and
        // ignored bytes do not, so those go as one block.
        const bool block = (c.phase == Phase::Output && c.op == Op::Read) ||
                           (c.phase == Phase::Data && c.op == Op::PageProgram) ||
                           c.phase == Phase::Ignore;
        if (!block) {
            miso[i] = exchange(mosi[i]);
            c.clock.advance(byte_time);
            ++i;
            continue;
        }
        const size_t run = n - i;
        if (c.phase == Phase::Output) {
            c.read_block(miso + i, run);
        } else {
            if (c.phase == Phase::Data)
                c.take_data_block(mosi.data() + i, run);
            std::fill_n(miso + i, run, kUndriven);
        }
        c.clock.advance(byte_time * run);
        i = n;
    }
    deselect();
}

bool FlashChip::next_word(uint8_t first, uint8_t second, Nanos byte_time) {
    Impl& c = *impl_;
    if (c.selected || !c.word_mode || !c.part.has_word_program || c.busy())
        return false;
    // What select, the three exchanges and deselect leave behind.
    c.reset_cycle();
    c.op = Op::WordProgram;
    c.phase = Phase::Data;
    c.first_data = {first, second};
    c.data_count = 2;
    c.clock.advance(3 * byte_time);
    c.complete_word_program();
    c.write_status_armed = false;
    c.reset_armed = false;
    return true;
}

size_t FlashChip::next_words(std::span<const uint8_t> pairs, Nanos byte_time, Nanos wait_limit) {
    Impl& c = *impl_;
    size_t done = 0;
    while (done + 1 < pairs.size()) {
        if (c.busy()) {
            if (c.busy_until - c.clock.now() > wait_limit)
                break;
            c.clock.advance_to(c.busy_until);
        }
        if (!next_word(pairs[done], pairs[done + 1], byte_time))
            break;
        done += 2;
    }
    return done;
}

void FlashChip::deselect() {
    Impl& c = *impl_;
    if (!c.selected)
        return;
    c.complete();
    // Arming lasts exactly one CS cycle.
    c.write_status_armed = c.op == Op::EnableWriteStatus;
    c.reset_armed = c.op == Op::ResetEnable;
    c.selected = false;
}

void FlashChip::power_cycle() {
    Impl& c = *impl_;
    const uint8_t vol = c.part.status_volatile;
    c.status_reg = c.stored_bits((c.status_reg & ~vol) | (c.part.status_power_up & vol));
    c.soft_reset();
    c.busy_until = 0;
    c.word_mode = false;
    c.busy_output = false;
    c.write_status_armed = false;
    c.reset_armed = false;
    c.selected = false;
    c.reset_cycle();
}

const PartInfo& FlashChip::part() const {
    return impl_->part;
}
bool FlashChip::busy() const {
    return impl_->busy();
}
Nanos FlashChip::busy_until() const {
    return impl_->busy() ? impl_->busy_until : 0;
}
uint8_t FlashChip::status() const {
    return impl_->status();
}
uint8_t FlashChip::function_register() const {
    return impl_->function_register;
}
bool FlashChip::in_word_program() const {
    return impl_->word_mode;
}

std::vector<uint8_t>& FlashChip::memory() {
    impl_->make_flat();
    return impl_->memory;
}
const std::vector<uint8_t>& FlashChip::memory() const {
    impl_->make_flat();
    return impl_->memory;
}

void FlashChip::read_contents(uint32_t offset, uint8_t* out, size_t count) const {
    const Impl& c = *impl_;
    for (size_t done = 0; done < count;) {
        const uint32_t at = static_cast<uint32_t>(offset + done);
        const size_t n = std::min<size_t>(count - done, c.run_from(at));
        std::copy_n(c.cells(at), n, out + done);
        done += n;
    }
}

void FlashChip::write_contents(uint32_t offset, const uint8_t* data, size_t count) {
    Impl& c = *impl_;
    for (size_t done = 0; done < count;) {
        const uint32_t at = static_cast<uint32_t>(offset + done);
        const size_t n = std::min<size_t>(count - done, c.run_from(at));
        const uint8_t* from = data + done;
        // Erased bytes over an erased chunk leave it unallocated.
        const bool stays_erased =
            !c.flat && c.cells(at) == c.erased_chunk().data() + at % kChunkSize &&
            std::all_of(from, from + n, [](uint8_t b) { return b == kErased; });
        if (!stays_erased)
            std::copy_n(from, n, c.writable_cells(at));
        done += n;
    }
}

void FlashChip::erase_all() {
    Impl& c = *impl_;
    c.flat = false;
    c.memory.clear();
    c.memory.shrink_to_fit();
    c.chunks.clear();
    c.chunks.resize((c.part.size_bytes + kChunkSize - 1) / kChunkSize);
}

ChipNvState FlashChip::nv_state() const {
    const Impl& c = *impl_;
    return {static_cast<uint8_t>(c.status_reg & ~c.part.status_volatile), c.function_register};
}

void FlashChip::set_nv_state(const ChipNvState& state) {
    Impl& c = *impl_;
    const uint8_t nv = c.part.status_writable & ~c.part.status_volatile;
    c.status_reg = c.stored_bits((c.status_reg & ~nv) | (state.status & nv));
    c.function_register = c.part.family == Family::Issi ? state.function_register : 0;
}

void FlashChip::force_status(uint8_t value) {
    Impl& c = *impl_;
    c.status_reg = c.stored_bits(value);
    c.wel = value & kStatusWriteEnable;
    c.wel_shown_until = 0;
    c.busy_until = (value & kStatusBusy) ? kForever : 0;
}

void FlashChip::force_function_register(uint8_t value) {
    impl_->function_register = value;
}

ChipFaults& FlashChip::faults() {
    return impl_->faults;
}
void FlashChip::set_busy_scale(double scale) {
    impl_->busy_scale = scale < 0 ? 0 : scale;
}
void FlashChip::set_timings(const PartTimings& timings) {
    impl_->part.timings = timings;
}

}  // namespace emu
