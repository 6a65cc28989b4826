// SPDX-License-Identifier: MIT
// The time the program sees: the provider's clock where it has one (the emulator's virtual
// clock), else the host's steady clock. Used to tell the operator about long waits and to
// show elapsed time; nothing the program does to the device depends on it.
#ifndef HSFLASH_LINK_SEAM_CLOCK_H
#define HSFLASH_LINK_SEAM_CLOCK_H

#include <cstdint>

uint64_t Link_NowNs();

// A wait that has gone this long without progress gets one line for the operator.
constexpr uint64_t kLongWaitNs = 10'000'000'000ull;

// One wait: started when it begins, due once, when kLongWaitNs have passed since.
struct LongWait {
    uint64_t since;
    bool told;
};

LongWait LongWait_Start();
// True once per wait, the first time it is asked after kLongWaitNs.
bool LongWait_Due(LongWait* wait);
// Whole seconds since the wait began.
uint64_t LongWait_Seconds(const LongWait& wait);

#endif  // HSFLASH_LINK_SEAM_CLOCK_H
