// SPDX-License-Identifier: MIT
#include "tests/link/scripted_reads.h"

#include <cstring>

namespace linktest {

std::deque<ScriptedRead>& scripted_reads() {
    static std::deque<ScriptedRead> steps;
    return steps;
}

std::deque<ScriptedPoll>& scripted_polls() {
    static std::deque<ScriptedPoll> steps;
    return steps;
}

}  // namespace linktest

extern "C" {
FT_STATUS __real_FT_Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* received);
FT_STATUS __real_FT_GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes);

FT_STATUS __wrap_FT_Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* received) {
    std::deque<linktest::ScriptedRead>& steps = linktest::scripted_reads();
    if (steps.empty())
        return __real_FT_Read(handle, buffer, toRead, received);
    const linktest::ScriptedRead step = steps.front();
    steps.pop_front();
    if (!step.placed.empty() && step.placed.size() <= toRead)
        std::memcpy(buffer, step.placed.data(), step.placed.size());
    *received = step.count;
    return step.status;
}

FT_STATUS __wrap_FT_GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes) {
    std::deque<linktest::ScriptedPoll>& steps = linktest::scripted_polls();
    if (steps.empty())
        return __real_FT_GetQueueStatus(handle, rxBytes);
    const linktest::ScriptedPoll step = steps.front();
    steps.pop_front();
    if (step.rxBytes)
        *rxBytes = *step.rxBytes;
    return step.status;
}
}
