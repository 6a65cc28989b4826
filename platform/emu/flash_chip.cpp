// SPDX-License-Identifier: MIT
// The SPI NOR model: chip select starts a command, the opcode byte decides how many address and
// data bytes follow, and deselect completes it. Reads answer byte by byte; writes, erases and
// register writes act at deselect and then keep the part busy on the virtual clock.
#include "platform/emu/flash_chip.h"

#include "platform/emu/flash_chip_model.h"

namespace emu {

FlashChip::FlashChip(const PartInfo& part, VirtualClock& clock,
                     std::function<void(const std::string&)> note)
    : impl_(std::make_unique<Impl>(part, clock, std::move(note))) {}

namespace {

// A part known only by its ID: plain 256-byte pages, no block protection, typical times.
PartInfo generic_part(const uint8_t jedec[3], uint32_t size_bytes) {
    PartInfo info{
        .size_bytes = std::max<uint32_t>(size_bytes, kPageSize),
        .family = Family::Other,
        .status_writable = static_cast<uint8_t>(~(kStatusBusy | kStatusWriteEnable)),
        .has_soft_reset = true,
        .timings = {.page_program = 500 * kMicro,
                    .sector_erase = 500 * kMilli,
                    .status_write = 1 * kMilli},
        .timings_max = {.page_program = 5 * kMilli,
                        .sector_erase = 3000 * kMilli,
                        .status_write = 15 * kMilli},
    };
    std::copy(jedec, jedec + 3, info.jedec);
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

uint8_t FlashChip::extended_address() const {
    return impl_->extended_address;
}

bool FlashChip::four_byte_mode() const {
    return impl_->four_byte;
}

ChipNvState FlashChip::nv_state() const {
    const Impl& c = *impl_;
    return {static_cast<uint8_t>(c.status_reg & ~c.part.status_volatile), c.function_register};
}

void FlashChip::set_nv_state(const ChipNvState& state) {
    Impl& c = *impl_;
    const uint8_t nv = c.part.status_writable & ~c.part.status_volatile;
    c.status_reg = c.stored_bits((c.status_reg & ~nv) | (state.status & nv));
    c.function_register = c.part.has_function_register ? state.function_register : 0;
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
