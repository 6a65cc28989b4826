// SPDX-License-Identifier: MIT
// A flash part on a virtual clock with its notes collected, and the bus cycles the tests send.
#ifndef HSFLASH_TESTS_EMU_CHIP_CHIP_BENCH_H
#define HSFLASH_TESTS_EMU_CHIP_CHIP_BENCH_H

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/emu/flash_chip.h"
#include "platform/emu/virtual_clock.h"
#include "tests/support/flash_opcodes.h"

namespace emu::test {

using Bytes = std::vector<uint8_t>;

using namespace flash_opcodes;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;

inline Bytes addressed(uint8_t opcode, uint32_t address, Bytes data = {}) {
    // Built in place after a reserve: GCC 12 at -O2 misreads an insert behind a four-byte
    // initializer list as out of bounds.
    Bytes out;
    out.reserve(4 + data.size());
    out.push_back(opcode);
    out.push_back(static_cast<uint8_t>(address >> 16));
    out.push_back(static_cast<uint8_t>(address >> 8));
    out.push_back(static_cast<uint8_t>(address));
    for (uint8_t byte : data)
        out.push_back(byte);
    return out;
}

struct ChipBench {
    VirtualClock clock;
    std::vector<std::string> notes;
    FlashChip chip;

    explicit ChipBench(const char* part_name)
        : chip(part(part_name), clock, [this](const std::string& line) { notes.push_back(line); }) {
    }
    ChipBench(const uint8_t jedec[3], uint32_t size)
        : chip(jedec, size, clock, [this](const std::string& line) { notes.push_back(line); }) {}

    static const PartInfo& part(const char* name) {
        const PartInfo* info = find_part(name);
        if (info == nullptr)
            throw std::runtime_error(std::string("no part ") + name);
        return *info;
    }

    // One chip-select cycle; returns the bytes the part shifted back.
    Bytes cycle(const Bytes& mosi) {
        Bytes miso;
        chip.select();
        for (uint8_t byte : mosi)
            miso.push_back(chip.exchange(byte));
        chip.deselect();
        return miso;
    }

    uint8_t status() { return cycle({kReadStatus, 0})[1]; }
    void write_enable() { cycle({kWriteEnable}); }
    void wait_ready() { clock.advance_to(chip.busy_until()); }

    void program(uint32_t address, const Bytes& data) {
        write_enable();
        cycle(addressed(kPageProgram, address, data));
        wait_ready();
    }
    void erase(uint32_t address) {
        write_enable();
        cycle(addressed(kSectorErase, address));
        wait_ready();
    }
    void write_status(uint8_t value) {
        write_enable();
        cycle({kWriteStatus, value});
        wait_ready();
    }
    Bytes read(uint32_t address, size_t count) {
        Bytes miso = cycle(addressed(kRead, address, Bytes(count, 0)));
        return Bytes(miso.begin() + 4, miso.end());
    }
    bool noted(const std::string& fragment) const {
        for (const std::string& line : notes) {
            if (line.find(fragment) != std::string::npos)
                return true;
        }
        return false;
    }
};

}  // namespace emu::test

#endif  // HSFLASH_TESTS_EMU_CHIP_CHIP_BENCH_H
