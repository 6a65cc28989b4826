// SPDX-License-Identifier: MIT
// The contents: chunks allocated when first written until the whole array is asked for, then one
// flat array; reads as blocks, copies in and out for tests and the image file.
#include "platform/emu/flash_chip_model.h"

namespace emu {

void FlashChip::Impl::erase_range(uint32_t begin, uint32_t end) {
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

void FlashChip::Impl::make_flat() const {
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

void FlashChip::Impl::read_block(uint8_t* out, size_t n) {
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

}  // namespace emu
