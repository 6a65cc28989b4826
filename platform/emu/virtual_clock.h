// SPDX-License-Identifier: MIT
// Time in the emulated headstage is a value: sleeps, USB transfers and chip busy periods
// advance or compare against this clock, so a 50-minute time-out runs in milliseconds.
#ifndef HSFLASH_PLATFORM_EMU_VIRTUAL_CLOCK_H
#define HSFLASH_PLATFORM_EMU_VIRTUAL_CLOCK_H

#include <cstdint>

namespace emu {

using Nanos = uint64_t;

constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

class VirtualClock {
  public:
    Nanos now() const { return now_; }
    void advance(Nanos delta) { now_ += delta; }
    // Moves forward to t; never backwards.
    void advance_to(Nanos t) {
        if (t > now_)
            now_ = t;
    }
    void reset() { now_ = 0; }

  private:
    Nanos now_ = 0;
};

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_VIRTUAL_CLOCK_H
