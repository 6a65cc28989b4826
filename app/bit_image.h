// SPDX-License-Identifier: MIT
// The loaded bit file: the image, byte for byte as the file holds it.
#ifndef HSFLASH_APP_BIT_IMAGE_H
#define HSFLASH_APP_BIT_IMAGE_H

#include <cstdint>

struct BitImage {
    uint8_t* buffer;  // `length` bytes in file order, obtained with malloc; owned by the run
    uint32_t length;  // the file's size, taken once when it is opened
};

// The run's one image; empty at program start, released by the entry point.
extern BitImage g_bitImage;

// Loads the whole file at `path` into g_bitImage. 1 when loaded, 0 otherwise (the reason is
// already on standard error, and no buffer is held).
uint8_t readFile(const char* path);

#endif  // HSFLASH_APP_BIT_IMAGE_H
