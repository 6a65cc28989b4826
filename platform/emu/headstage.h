// SPDX-License-Identifier: MIT
// The headstage's microcontroller firmware as a plain byte-in, byte-out core: bytes from the
// host's FIFO go in, reply bytes come out with the virtual time at which they are sent. It knows
// nothing of D2XX or USB, so every front end (the in-process provider, the USB-level model)
// reuses it unchanged.
#ifndef HSFLASH_PLATFORM_EMU_HEADSTAGE_H
#define HSFLASH_PLATFORM_EMU_HEADSTAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/emu/flash_chip.h"
#include "platform/emu/reply_queue.h"
#include "platform/emu/virtual_clock.h"

namespace emu {

// What the host sends to put the firmware into programming mode.
inline constexpr std::array<uint8_t, 3> kProgrammingCommand{0x55, 0xAA, 0xC3};

// One chip-select cycle as it happened on the SPI bus.
struct SpiTransaction {
    Nanos time;                 // when chip select went low
    std::vector<uint8_t> mosi;  // host to chip
    std::vector<uint8_t> miso;  // chip to host
};

struct HeadstageConfig {
    Nanos ready_delay = 20 * kMilli;   // programming command -> ready byte
    std::vector<uint8_t> junk;         // sent, as a burst of its own, before the ready byte
    bool junk_joins_ready = false;     // junk and a ready byte in one burst, a lone ready later
    Nanos spi_byte_time = 1 * kMicro;  // one SPI byte on the bus (about 8 MHz)
    // Firmware with a small frame buffer. One frame per write: after the first frame that a
    // write completes, the rest of that write is dropped, as firmware does that clears its
    // input once it has run a frame. A frame limit (0: none): a longer frame is consumed whole,
    // so that the parser stays in step, but only its first `max_frame` SPI bytes are clocked and
    // answered, as firmware does that clamps the length to its buffer.
    bool one_frame_per_write = false;
    uint32_t max_frame = 0;
};

class Headstage {
  public:
    Headstage(FlashChip& chip, VirtualClock& clock, HeadstageConfig config = {},
              std::function<void(const SpiTransaction&)> on_spi = {},
              std::function<void(const std::string&)> note = {});

    // Looked at before each chip-select cycle: on_spi is called only while *wanted is true
    // (unset: always), so a listener that is not listening costs no copy of the bytes.
    void set_spi_wanted(const bool* wanted);

    // Power-up: waiting for the programming command, no word-program mode, output empty.
    void reset();

    // Bytes from the host, handled at once at the clock's current time.
    void receive(std::span<const uint8_t> bytes);

    // Bytes for the host whose send time is not after `at`.
    size_t available(Nanos at) const;
    // Send time of the oldest byte not yet taken, if any.
    std::optional<Nanos> next_byte_time() const;
    // Send time of the byte `index` places behind the oldest not yet taken, if one is queued.
    std::optional<Nanos> byte_time(size_t index) const;
    // Takes up to `max` bytes whose send time is not after `at`.
    size_t take(uint8_t* out, size_t max, Nanos at);
    // Drops every queued byte (a purge of the bridge's buffers).
    void drop_output();
    // Drops the newest `n` queued bytes (a reply cut short on its way to the host).
    void drop_newest(size_t n);

    bool programming_mode() const;  // the programming command has been seen
    uint32_t frames_run() const;    // tunnel frames carried out so far

  private:
    void run_frame(std::span<const uint8_t> spi);
    // One chip-select cycle; the returned bytes stay valid until the next cycle.
    std::span<const uint8_t> cycle(std::span<const uint8_t> mosi);
    // Runs the complete frames at the start of `in`; returns how many bytes were consumed.
    // `in` always ends with the last write's bytes.
    size_t parse_frames(std::span<const uint8_t> in);
    // The frame's SPI bytes as the firmware's buffer holds them.
    std::span<const uint8_t> buffered(std::span<const uint8_t> spi);
    void start_programming();
    void send(Nanos at, std::span<const uint8_t> bytes);
    void send_filler(size_t count);
    void start_word_program(std::span<const uint8_t> spi);
    void write_words(std::span<const uint8_t> data);
    void write_pages(std::span<const uint8_t> data);
    void wait_while_busy();
    bool spi_listened() const;  // on_spi is to see the next cycle
    void note(const std::string& text);

    FlashChip& chip_;
    VirtualClock& clock_;
    HeadstageConfig config_;
    std::function<void(const SpiTransaction&)> on_spi_;
    std::function<void(const std::string&)> note_;
    const bool* spi_wanted_ = nullptr;
    ReplyQueue out_;
    std::vector<uint8_t> in_;       // bytes not yet consumed by the parser
    std::vector<uint8_t> miso_;     // the last cycle's reply
    std::vector<uint8_t> scratch_;  // a page program or reply being put together
    bool programming_ = false;
    uint32_t frames_ = 0;
    // SST word-program mode, as the firmware tracks it across frames.
    bool word_mode_ = false;
    uint32_t word_address_ = 0;
    bool page_emulated_words_ = false;  // the part has no word program: page programs stand in
    bool busy_wait_given_up_ = false;   // the chip outlasted a wait within the current frame
};

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_HEADSTAGE_H
