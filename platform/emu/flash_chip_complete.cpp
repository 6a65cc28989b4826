// SPDX-License-Identifier: MIT
// Completion at deselect: programs, erases and register writes take effect and start the part's
// busy time; what a real part would ignore is noted and ignored.
#include "platform/emu/flash_chip_model.h"

namespace emu {

bool FlashChip::Impl::address_complete(const char* what) {
    if (address_count >= address_bytes)
        return true;
    note("%s cut short after %u of %u address bytes, ignored", what, address_count, address_bytes);
    return false;
}

bool FlashChip::Impl::need_write_enable(const char* what, uint32_t at) {
    if (wel)
        return true;
    note("%s at 0x%06X ignored: no write enable", what, at);
    return false;
}

bool FlashChip::Impl::need_write_enable(const char* what) {
    if (wel)
        return true;
    note("%s ignored: no write enable", what);
    return false;
}

void FlashChip::Impl::complete() {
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
                if (faults.extended_address_write_lost) {
                    note("extended address write lost (fault)");
                } else {
                    extended_address = first_data[0] & kExtendedAddressA24;
                }
                wel = false;
            }
            break;
        default:
            break;  // reads, arming commands and ignored cycles have nothing to complete
    }
}

void FlashChip::Impl::complete_page_program() {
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

void FlashChip::Impl::complete_sector_erase() {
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

void FlashChip::Impl::complete_write_status() {
    if (data_count == 0) {
        note("status write ignored: no data");
        return;
    }
    // SST parts also accept a status write armed by EWSR in the cycle just before.
    const bool armed = wel || (part.enable_write_status && write_status_armed);
    if (!armed) {
        note(part.enable_write_status ? "status write ignored: no write enable or EWSR"
                                      : "status write ignored: no write enable");
        return;
    }
    // A second byte (Winbond W25Q status register 2) is not modelled and is ignored.
    const uint8_t writable = part.status_writable;
    status_reg = stored_bits((status_reg & ~writable) | (first_data[0] & writable));
    run_cycle(part.timings.status_write, false);
}

void FlashChip::Impl::complete_write_function() {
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

void FlashChip::Impl::complete_word_program() {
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

void FlashChip::Impl::soft_reset() {
    wel = false;
    wel_shown_until = 0;
    flag_errors = 0;
    four_byte = false;
    extended_address = 0;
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

}  // namespace emu
