// SPDX-License-Identifier: MIT
#include "link/seam_lookup.h"

#include <dlfcn.h>

void* Seam_Lookup(const char* name) {
    // The global scope: a preloaded library comes before the provider the executable links.
    return dlsym(RTLD_DEFAULT, name);
}
