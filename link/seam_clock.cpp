// SPDX-License-Identifier: MIT
#include "link/seam_clock.h"

#include <chrono>
#include <cstdint>

#include "link/seam_lookup.h"

namespace {

using NowFunction = uint64_t (*)();

uint64_t steadyNowNs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

NowFunction providerClock() {
    static const NowFunction now = [] {
        auto found = reinterpret_cast<NowFunction>(Seam_Lookup("Platform_NowNs"));
        return found != nullptr ? found : steadyNowNs;
    }();
    return now;
}

}  // namespace

uint64_t Link_NowNs() {
    return providerClock()();
}

LongWait LongWait_Start() {
    return {Link_NowNs(), false};
}

bool LongWait_Due(LongWait* wait) {
    if (wait->told || Link_NowNs() - wait->since < kLongWaitNs)
        return false;
    wait->told = true;
    return true;
}

uint64_t LongWait_Seconds(const LongWait& wait) {
    return (Link_NowNs() - wait.since) / 1'000'000'000ull;
}
