// SPDX-License-Identifier: MIT
// CRC-32 as zlib, PNG and Ethernet compute it (reflected polynomial 0xEDB88320, initial and
// final value 0xFFFFFFFF), so an image's checksum can be checked with any common tool.
#ifndef HSFLASH_PLATFORM_EMU_CRC32_H
#define HSFLASH_PLATFORM_EMU_CRC32_H

#include <cstddef>
#include <cstdint>

namespace emu {

class Crc32 {
  public:
    void update(const uint8_t* data, size_t size);
    uint32_t value() const { return ~state_; }

  private:
    uint32_t state_ = 0xFFFFFFFFu;
};

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_CRC32_H
