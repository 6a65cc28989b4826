// The programming sequence: identify, place, fit, erase, program, verify, protect.
#ifndef HSFLASH_APP_PROGRAM_FLASH_H
#define HSFLASH_APP_PROGRAM_FLASH_H

#include <cstdint>

// Runs the sequence for g_bitImage on the ready headstage. `offsetText` is the page offset as
// typed, or nullptr. 1 when the image was written and verified (and protected where the family
// is protected), 0 at the first failure; every reason has been printed.
uint8_t ProgramFlash(const char* offsetText);

#endif  // HSFLASH_APP_PROGRAM_FLASH_H
