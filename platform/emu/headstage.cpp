// SPDX-License-Identifier: MIT
// The headstage firmware: waits for the programming command, answers with the ready byte, then
// runs each tunnel frame as one chip-select cycle and sends back what the chip shifted out.
#include "platform/emu/headstage.h"

#include <algorithm>
#include <string>

namespace emu {
namespace {

constexpr uint8_t kReadyByte = 0x25;
constexpr uint8_t kFrameStart = 0x59;
constexpr uint8_t kFrameStart2 = 0xA6;
constexpr size_t kFrameHeaderSize = 4;  // two start bytes, 16-bit length

constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kWordProgram = 0xAD;
constexpr size_t kWordProgramStartSize = 6;  // opcode, 24-bit address, two data bytes
constexpr uint8_t kErasedByte = 0xFF;
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kAddressMask = 0xFFFFFF;

// How long the firmware waits for the chip between words before it sends the next one anyway;
// a part stuck busy then ignores the rest, as it would on the bench.
constexpr Nanos kBusyWaitLimit = 10 * kMilli;

}  // namespace

Headstage::Headstage(FlashChip& chip, VirtualClock& clock, HeadstageConfig config,
                     std::function<void(const SpiTransaction&)> on_spi,
                     std::function<void(const std::string&)> note)
    : chip_(chip),
      clock_(clock),
      config_(std::move(config)),
      on_spi_(std::move(on_spi)),
      note_(std::move(note)) {}

void Headstage::reset() {
    out_.clear();
    in_.clear();
    programming_ = false;
    frames_ = 0;
    word_mode_ = false;
    word_address_ = 0;
    page_emulated_words_ = false;
}

void Headstage::note(const std::string& text) {
    if (note_)
        note_("headstage: " + text);
}

void Headstage::set_spi_wanted(const bool* wanted) {
    spi_wanted_ = wanted;
}

void Headstage::receive(std::span<const uint8_t> bytes) {
    if (!programming_) {
        in_.insert(in_.end(), bytes.begin(), bytes.end());
        const auto found = std::search(in_.begin(), in_.end(), kProgrammingCommand.begin(),
                                       kProgrammingCommand.end());
        // Without the command, a tail that may be the start of one split across writes stays.
        const size_t tail = std::min(in_.size(), kProgrammingCommand.size() - 1);
        const auto kept =
            found != in_.end() ? found : in_.end() - static_cast<std::ptrdiff_t>(tail);
        const size_t ignored = static_cast<size_t>(kept - in_.begin());
        if (ignored > 0)
            note("ignored " + std::to_string(ignored) + " bytes before the programming command");
        if (found == in_.end()) {
            in_.erase(in_.begin(), kept);
            return;
        }
        in_.erase(in_.begin(), found + kProgrammingCommand.size());
        start_programming();
        bytes = {};
    }
    if (in_.empty()) {
        // The usual case, whole frames in one write: run them straight from the host's bytes.
        const size_t used = parse_frames(bytes);
        in_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
        return;
    }
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    const size_t used = parse_frames(in_);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Headstage::start_programming() {
    programming_ = true;
    note("programming command");
    const Nanos first = clock_.now() + config_.ready_delay;
    const Nanos second = first + config_.ready_delay;
    const uint8_t ready[] = {kReadyByte};
    if (config_.junk_joins_ready) {
        std::vector<uint8_t> burst = config_.junk;
        burst.push_back(kReadyByte);
        send(first, burst);
        send(second, ready);
    } else if (!config_.junk.empty()) {
        send(first, config_.junk);
        send(second, ready);
    } else {
        send(first, ready);
    }
}

size_t Headstage::parse_frames(std::span<const uint8_t> in) {
    // A lone 0x59 at the end may begin a frame.
    auto frame_starts_at = [in](size_t i) {
        return in[i] == kFrameStart && (i + 1 == in.size() || in[i + 1] == kFrameStart2);
    };
    size_t pos = 0;
    size_t dropped = 0;
    while (pos < in.size()) {
        if (!frame_starts_at(pos)) {
            // Resynchronise on the next frame start.
            size_t next = pos + 1;
            while (next < in.size() && !frame_starts_at(next))
                ++next;
            dropped += next - pos;
            pos = next;
            continue;
        }
        const size_t left = in.size() - pos;
        if (left < kFrameHeaderSize)
            break;
        const size_t len = (size_t{in[pos + 2]} << 8) | in[pos + 3];
        if (left < kFrameHeaderSize + len)
            break;  // the rest comes with a later write
        if (dropped > 0) {
            note("dropped " + std::to_string(dropped) + " bytes without a frame header");
            dropped = 0;
        }
        const std::span<const uint8_t> spi(in.data() + pos + kFrameHeaderSize, len);
        pos += kFrameHeaderSize + len;
        if (len == 0) {
            note("empty frame ignored");
            continue;
        }
        run_frame(buffered(spi));  // leaves the input alone, so the frame is run in place
        if (config_.one_frame_per_write && pos < in.size()) {
            note("dropped " + std::to_string(in.size() - pos) +
                 " bytes after the first frame of a write");
            return in.size();
        }
    }
    if (dropped > 0)
        note("dropped " + std::to_string(dropped) + " bytes without a frame header");
    return pos;
}

std::span<const uint8_t> Headstage::buffered(std::span<const uint8_t> spi) {
    if (config_.max_frame == 0 || spi.size() <= config_.max_frame)
        return spi;
    note("frame of " + std::to_string(spi.size()) + " bytes cut to " +
         std::to_string(config_.max_frame));
    return spi.first(config_.max_frame);
}

void Headstage::run_frame(std::span<const uint8_t> spi) {
    ++frames_;
    busy_wait_given_up_ = false;
    const bool sst = chip_.part().family == Family::Sst;
    if (sst && spi[0] == kWordProgram) {
        if (!word_mode_) {
            if (spi.size() >= kWordProgramStartSize) {
                start_word_program(spi);
                return;
            }
        } else {
            // Data bytes only: applied two at a time (or by pages on a part without words).
            std::span<const uint8_t> data = spi.subspan(1);
            if (page_emulated_words_) {
                write_pages(data);
            } else {
                write_words(data);
            }
            send_filler(spi.size());
            return;
        }
    }
    if (word_mode_ && spi[0] == kWriteDisable) {
        word_mode_ = false;
        page_emulated_words_ = false;
        wait_while_busy();
    }
    // The reply leaves once the cycle has clocked it out; the clock is read after the cycle, not
    // in the same call, where the order of the two would be the compiler's choice.
    const std::span<const uint8_t> miso = cycle(spi);
    send(clock_.now(), miso);
}

void Headstage::start_word_program(std::span<const uint8_t> spi) {
    word_mode_ = true;
    const uint32_t address = (uint32_t{spi[1]} << 16) | (uint32_t{spi[2]} << 8) | spi[3];
    if (!chip_.part().has_word_program) {
        // This part programs by pages: write the frame's bytes with page programs instead.
        page_emulated_words_ = true;
        word_address_ = address;
        note("part has no word program; writing with page programs from address " +
             std::to_string(address));
        write_pages(spi.subspan(4));
        send_filler(spi.size());
        return;
    }
    page_emulated_words_ = false;
    word_address_ = (address & ~1u) + 2;
    std::span<const uint8_t> first = cycle(spi.first(kWordProgramStartSize));
    uint8_t reply[kWordProgramStartSize];
    std::copy(first.begin(), first.end(), reply);
    write_words(spi.subspan(kWordProgramStartSize));
    send(clock_.now(), reply);
    send_filler(spi.size() - kWordProgramStartSize);
}

void Headstage::write_words(std::span<const uint8_t> data) {
    if (data.size() % 2 != 0)
        note("odd last byte paired with 0xFF");
    size_t i = 0;
    if (!spi_listened() && !busy_wait_given_up_) {
        // The whole pairs as one run while nothing in them needs the cycle-by-cycle path.
        const size_t done = chip_.next_words(data.first(data.size() & ~size_t{1}),
                                             config_.spi_byte_time, kBusyWaitLimit);
        word_address_ = static_cast<uint32_t>((word_address_ + done) & kAddressMask);
        i = done;
    }
    for (; i < data.size(); i += 2) {
        const uint8_t second = i + 1 < data.size() ? data[i + 1] : kErasedByte;
        const uint8_t word[] = {kWordProgram, data[i], second};
        wait_while_busy();
        // Most words go straight through; the byte path takes the rest and every traced one.
        if (spi_listened() || !chip_.next_word(data[i], second, config_.spi_byte_time))
            cycle(word);
        word_address_ = (word_address_ + 2) & kAddressMask;
    }
}

void Headstage::write_pages(std::span<const uint8_t> data) {
    if (data.empty())
        return;
    const uint8_t enable[] = {kWriteEnable};
    size_t done = 0;
    while (done < data.size()) {
        const size_t room = kPageSize - word_address_ % kPageSize;
        const size_t n = std::min(room, data.size() - done);
        scratch_.assign({kPageProgram, static_cast<uint8_t>(word_address_ >> 16),
                         static_cast<uint8_t>(word_address_ >> 8),
                         static_cast<uint8_t>(word_address_)});
        scratch_.insert(scratch_.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                        data.begin() + static_cast<std::ptrdiff_t>(done + n));
        wait_while_busy();
        cycle(enable);
        cycle(scratch_);
        word_address_ = static_cast<uint32_t>((word_address_ + n) & kAddressMask);
        done += n;
    }
    // A part in word-program mode shows the write-enable latch set; keep it so for the host.
    wait_while_busy();
    cycle(enable);
}

void Headstage::wait_while_busy() {
    if (busy_wait_given_up_ || !chip_.busy())
        return;
    const Nanos until = chip_.busy_until();  // after now: the chip is busy
    if (until - clock_.now() <= kBusyWaitLimit) {
        clock_.advance_to(until);
    } else {
        // Waited once per frame at most: the rest of the frame goes out regardless.
        clock_.advance(kBusyWaitLimit);
        busy_wait_given_up_ = true;
        note("chip still busy after the firmware's wait; going on");
    }
}

std::span<const uint8_t> Headstage::cycle(std::span<const uint8_t> mosi) {
    const Nanos start = clock_.now();
    if (miso_.size() < mosi.size())
        miso_.resize(mosi.size());
    chip_.transfer(mosi, miso_.data(), config_.spi_byte_time);
    const std::span<const uint8_t> miso(miso_.data(), mosi.size());
    if (spi_listened())
        on_spi_(SpiTransaction{start, {mosi.begin(), mosi.end()}, {miso.begin(), miso.end()}});
    return miso;
}

bool Headstage::spi_listened() const {
    return on_spi_ && (spi_wanted_ == nullptr || *spi_wanted_);
}

void Headstage::send(Nanos at, std::span<const uint8_t> bytes) {
    // The link is a FIFO: nothing overtakes a byte queued earlier.
    out_.push(at, bytes.data(), bytes.size());
}

void Headstage::send_filler(size_t count) {
    out_.push(clock_.now(), nullptr, count, kErasedByte);
}

size_t Headstage::available(Nanos at) const {
    return out_.available(at);
}

std::optional<Nanos> Headstage::next_byte_time() const {
    if (out_.empty())
        return std::nullopt;
    return out_.front_time();
}

std::optional<Nanos> Headstage::byte_time(size_t index) const {
    return out_.time_of(index);
}

size_t Headstage::take(uint8_t* out, size_t max, Nanos at) {
    return out_.take(out, max, at);
}

void Headstage::drop_output() {
    out_.clear();
}

void Headstage::drop_newest(size_t n) {
    out_.drop_newest(n);
}

bool Headstage::programming_mode() const {
    return programming_;
}

uint32_t Headstage::frames_run() const {
    return frames_;
}

}  // namespace emu
