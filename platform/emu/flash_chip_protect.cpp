// SPDX-License-Identifier: MIT
// Block protection: the range the block-protect bits guard, and what a part does with a program
// or erase aimed into it.
#include "platform/emu/flash_chip_model.h"

namespace emu {

FlashChip::Impl::Range FlashChip::Impl::decode_protected_range() const {
    if (part.protect_bits == 0)
        return {};
    const unsigned all = (1u << part.protect_bits) - 1;
    unsigned n = (status_reg & kStatusBpLow3) >> kStatusBpShift;
    if (part.protect_bits == 4 && (status_reg & part.bp3_status_bit))
        n |= kBp3Weight;
    if (n == 0)
        return {};
    const uint64_t size = part.size_bytes;
    uint64_t length;
    if (n == all) {
        length = size;
    } else if (status_reg & part.sec_status_bit) {
        length = std::min<uint64_t>(uint64_t{kSmallSector} << (n - 1), kSmallSectorLimit);
    } else {
        length = std::min<uint64_t>(uint64_t{kBlockSize} << (n - 1), size);
    }
    // A part with no top/bottom bit (SST) protects from the top only.
    const bool bottom =
        (status_reg & part.tb_status_bit) || (function_register & part.tb_function_bit);
    if (bottom)
        return {0, static_cast<uint32_t>(length)};
    return {static_cast<uint32_t>(size - length), static_cast<uint32_t>(size)};
}

void FlashChip::Impl::reject_protected(uint8_t error_flag) {
    if (part.has_flag_status) {
        flag_errors |= kFlagProtectionError | error_flag;
    } else {
        wel = false;
    }
}

}  // namespace emu
