// SPDX-License-Identifier: MIT
#include "link/seam_lookup.h"

#ifdef _WIN32

#include <windows.h>

void* Seam_Lookup(const char* name) {
    // Windows has no global scope of symbols: ask the modules that can provide the seam, the
    // vendor's driver DLL (or a stand-in copied beside the executable under its name) first,
    // then the emulator's, then the executable itself.
    static const char* const kProviders[] = {"ftd2xx.dll", "d2xx_emu.dll", nullptr};
    for (const char* module : kProviders) {
        HMODULE handle = GetModuleHandleA(module);
        if (handle == nullptr)
            continue;
        if (FARPROC found = GetProcAddress(handle, name))
            return reinterpret_cast<void*>(found);
    }
    return nullptr;
}

#else

#include <dlfcn.h>

void* Seam_Lookup(const char* name) {
    // The global scope: a preloaded library comes before the provider the executable links.
    return dlsym(RTLD_DEFAULT, name);
}

#endif
