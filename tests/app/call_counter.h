// SPDX-License-Identifier: MIT
// Counts the calls the program makes to the two device functions its cleanup uses, whatever
// handle they get: the emulator records only calls on its own open handle, and a reset or close
// after a failed open must show even though it would fail.
#ifndef HSFLASH_TESTS_APP_CALL_COUNTER_H
#define HSFLASH_TESTS_APP_CALL_COUNTER_H

namespace calls_made {

void reset();
int set_bit_mode();
int close();

}  // namespace calls_made

#endif  // HSFLASH_TESTS_APP_CALL_COUNTER_H
