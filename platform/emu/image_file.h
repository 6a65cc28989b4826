// SPDX-License-Identifier: MIT
// The flash image file that carries a bridge's chip from one run to the next. PATH holds the raw
// contents and a trailer naming the part and its non-volatile registers (a plain dump of the
// contents loads too); PATH.lock keeps a second run off an image that one is using.
#ifndef HSFLASH_PLATFORM_EMU_IMAGE_FILE_H
#define HSFLASH_PLATFORM_EMU_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/emu/flash_chip.h"

namespace emu {

// The file that `path` names once its links are followed (a relative target counts from the
// link's folder); `path` itself when it is no link. The image is locked, loaded and saved under
// this name, so a link stays a link to the saved image and both names share one lock.
std::string resolve_image_path(const std::string& path);
// False with the reason in *error when `path` names something that is no regular file (a
// device, a FIFO, a folder), which is neither read as an image nor saved over; an absent file
// is a new image.
bool image_path_usable(const std::string& path, std::string* error);
// Takes the lock of the image at `path` and removes the temporaries a killed save left. The
// lock's descriptor (closing it drops the lock), or -1 with the reason in *error.
int lock_image_file(const std::string& path, std::string* error);
// Whether another process holds the lock of the image at `path`.
bool image_in_use_elsewhere(const std::string& path);
// Fills the chip from the image, or erases it when there is none yet. A file that is not an
// image of this part is refused with the chip left as it was. False with the reason in *error.
bool load_image(FlashChip& chip, const std::string& path, std::string* error);
// Replaces the image atomically: an interrupted save leaves the old file or the new one.
bool save_image(const FlashChip& chip, const std::string& path, std::string* error);

// The part's catalogue name, or its JEDEC bytes for a part known only by them.
std::string part_label(const FlashChip& chip);
// Writes all of `data`, again after an interrupted write; false on an error.
bool write_all(int fd, const uint8_t* data, size_t size);

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_IMAGE_FILE_H
