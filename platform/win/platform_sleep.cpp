// SPDX-License-Identifier: MIT
// The program's sleep when its provider is the vendor's ftd2xx.dll, which has none. A stand-in
// ftd2xx.dll that keeps its own clock (the emulator's DLL copied beside hsflash.exe for a
// black-box run) exports a Platform_Sleep of its own: that one is called, so its virtual clock
// moves with the program's sleeps.
#include <windows.h>

#include "link/seam_lookup.h"
#include "platform/d2xx.h"

extern "C" void Platform_Sleep(uint32_t ms) {
    using Sleeper = void (*)(uint32_t);
    static const Sleeper provided = [] {
        const Sleeper found = reinterpret_cast<Sleeper>(Seam_Lookup("Platform_Sleep"));
        return found == &Platform_Sleep ? nullptr : found;
    }();
    if (provided != nullptr) {
        provided(ms);
        return;
    }
    Sleep(ms);
}
