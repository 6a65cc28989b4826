// SPDX-License-Identifier: MIT
// Block protection: the range the block-protect bits guard, and what a part does with a program
// or erase aimed into it.
#include "platform/emu/flash_chip_model.h"

namespace emu {

FlashChip::Impl::Range FlashChip::Impl::decode_protected_range() const {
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

void FlashChip::Impl::reject_protected(uint8_t error_flag) {
    if (part.family == Family::Micron) {
        flag_errors |= kFlagProtectionError | error_flag;
    } else {
        wel = false;
    }
}

}  // namespace emu
