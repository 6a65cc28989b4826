// SPDX-License-Identifier: MIT
// Command decode: the opcode byte decides what the cycle is and how many address bytes follow;
// address, data and output bytes are then taken or given one at a time, or as blocks.
#include "platform/emu/flash_chip_model.h"

namespace emu {

uint32_t FlashChip::Impl::resolve(uint32_t raw) const {
    uint64_t a = raw;
    if (extended_addressing() && address_bytes == 3)
        a |= uint64_t{extended_address} << 24;
    return static_cast<uint32_t>(a % part.size_bytes);
}

uint8_t FlashChip::Impl::jedec_byte(uint32_t index) const {
    if (index < kIdBytes)
        return part.jedec[index];
    if (part.id_extension_length != 0)
        return index == kIdBytes ? part.id_extension_length : 0x00;
    return part.jedec[index % kIdBytes];  // the others repeat their ID while clocked
}

Op FlashChip::Impl::decode(uint8_t code) const {
    const bool extended = extended_addressing();
    switch (code) {
        case kReadJedecId:
            return Op::JedecId;
        case kReadIdMicron:
            return part.read_id_9e ? Op::JedecId : Op::None;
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
            return part.has_function_register ? Op::ReadFunction : Op::None;
        case kWriteFunction:
            return part.has_function_register ? Op::WriteFunction : Op::None;
        case kWordProgram:
            return part.has_word_program ? Op::WordProgram : Op::None;
        case kResetEnable:
            return part.has_soft_reset ? Op::ResetEnable : Op::None;
        case kResetMemory:
            return part.has_soft_reset ? Op::ResetMemory : Op::None;
        case kDisableBusyOutput:
            return part.has_busy_output ? Op::DisableBusyOutput : Op::None;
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
    if (code == kEnableWriteStatus && part.enable_write_status)
        return Op::EnableWriteStatus;
    if (code == kClearFlagStatus && part.has_flag_status)
        return Op::ClearFlagStatus;
    if (code == kEnableBusyOutput && part.has_busy_output)
        return Op::EnableBusyOutput;
    if (code == kReadFlagStatus && part.has_flag_status)
        return Op::ReadFlagStatus;
    return Op::None;
}

unsigned FlashChip::Impl::address_length(uint8_t code, Op decoded) const {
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

bool FlashChip::Impl::is_output(Op o) {
    return o == Op::JedecId || o == Op::ReadStatus || o == Op::ReadFlagStatus ||
           o == Op::ReadFunction || o == Op::ReadExtendedAddress || o == Op::Read;
}

void FlashChip::Impl::ignore() {
    op = Op::None;
    phase = Phase::Ignore;
}

void FlashChip::Impl::begin(uint8_t code) {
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

void FlashChip::Impl::take_address_byte(uint8_t byte) {
    address = (address << 8) | byte;
    if (++address_count < address_bytes)
        return;
    target = resolve(address);
    phase = op == Op::Read ? Phase::Output : Phase::Data;
}

void FlashChip::Impl::take_data_byte(uint8_t byte) {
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

void FlashChip::Impl::take_data_block(const uint8_t* data, size_t n) {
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

uint8_t FlashChip::Impl::output_byte() {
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

void FlashChip::Impl::reset_cycle() {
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

void FlashChip::Impl::status_block(uint8_t* out, size_t n, Nanos byte_time) {
    size_t i = 0;
    while (i < n) {
        const Nanos now = clock.now();
        const uint8_t value = status();
        // The next moment the value may change, if one is ahead.
        Nanos change = kForever;
        for (Nanos t : {busy_until, wel_shown_until}) {
            if (t > now)
                change = std::min(change, t);
        }
        size_t run = n - i;
        if (change != kForever && byte_time > 0)
            run = std::min<uint64_t>(run, (change - now + byte_time - 1) / byte_time);
        std::fill_n(out + i, run, value);
        clock.advance(byte_time * run);
        i += run;
    }
}

void FlashChip::transfer(std::span<const uint8_t> mosi, uint8_t* miso, Nanos byte_time) {
    Impl& c = *impl_;
    select();
    const size_t n = mosi.size();
    size_t i = 0;
    while (i < n) {
        if (c.phase == Phase::Output && c.op == Op::ReadStatus) {
            c.status_block(miso + i, n - i, byte_time);
            break;
        }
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

}  // namespace emu
