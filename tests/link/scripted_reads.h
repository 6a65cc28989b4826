// SPDX-License-Identifier: MIT
// Scripted answers for the two receive-side calls (linked with -Wl,--wrap=FT_Read and
// -Wl,--wrap=FT_GetQueueStatus): while a script holds steps, each call takes the next one
// instead of reaching the emulator, so a test can give the link answers the emulated headstage
// never gives, such as a failed read that still placed bytes. With the scripts empty every call
// goes through to the emulator.
#ifndef HSFLASH_TESTS_LINK_SCRIPTED_READS_H
#define HSFLASH_TESTS_LINK_SCRIPTED_READS_H

#include <deque>
#include <optional>
#include <vector>

#include "platform/d2xx.h"

namespace linktest {

struct ScriptedRead {
    FT_STATUS status;
    std::vector<uint8_t> placed;  // written from the start of the caller's buffer
    DWORD count;                  // what the call reports as received
};

struct ScriptedPoll {
    FT_STATUS status;
    std::optional<DWORD> rxBytes;  // nullopt: the count is left as the caller had it
};

// Steps not yet taken; tests fill them and see what is left.
std::deque<ScriptedRead>& scripted_reads();
std::deque<ScriptedPoll>& scripted_polls();

}  // namespace linktest

#endif  // HSFLASH_TESTS_LINK_SCRIPTED_READS_H
