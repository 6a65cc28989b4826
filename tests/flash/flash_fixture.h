// SPDX-License-Identifier: MIT
// Flash operations against the emulated headstage: the link is opened and the headstage made
// ready through the real link code, then a test calls one operation and reads the wire, the
// sleeps, the console and the chip.
#ifndef HSFLASH_TESTS_FLASH_FLASH_FIXTURE_H
#define HSFLASH_TESTS_FLASH_FLASH_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"

namespace flashtest {

using Bytes = std::vector<uint8_t>;

// Standard output of the code under test, from construction to take().
class Console {
  public:
    Console();
    ~Console();
    std::string take();

  private:
    bool capturing_ = true;
};

// "05 00": the bytes as upper-case hex pairs.
std::string hex(const Bytes& bytes);

// The SPI payload of every frame the program wrote, in order (retries included).
std::vector<Bytes> frames();
// Frames and sleeps in order: a frame as hex (longer than 6 bytes: its first 4 bytes and
// "+N" more), a sleep as "sleep MS".
std::vector<std::string> wire_log();
// Frames whose first byte is `opcode`.
std::vector<Bytes> frames_with(uint8_t opcode);

// Counting pattern, different in every page.
Bytes pattern(uint32_t size, uint8_t seed = 1);

class FlashTest : public ::testing::Test {
  protected:
    void TearDown() override;

    // Configures the emulator, opens the link and waits for the headstage; with `identify`
    // the chip is identified silently. g_flash starts zeroed; the trace starts empty.
    void attach(const emu::DeviceConfig& config, bool identify = true);
    void attach(const std::string& part, bool identify = true);
    // Instant chip busy periods, so that every first poll finds the chip ready.
    void attach_instant(const std::string& part);

    emu::FlashChip& chip() { return emu::chip(); }

  private:
    bool attached_ = false;
};

}  // namespace flashtest

#endif  // HSFLASH_TESTS_FLASH_FLASH_FIXTURE_H
