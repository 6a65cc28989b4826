// SPDX-License-Identifier: MIT
// Provider functions beyond the seam's required set are looked up while the program runs, so
// that a provider without them (an older library given in LD_PRELOAD, say) still runs a flash.
#ifndef HSFLASH_LINK_SEAM_LOOKUP_H
#define HSFLASH_LINK_SEAM_LOOKUP_H

// The address of the provider's exported function `name`, or null when no loaded library
// exports it.
void* Seam_Lookup(const char* name);

#endif  // HSFLASH_LINK_SEAM_LOOKUP_H
