// Read-back verification, page by page.
#include <cstdio>
#include <cstring>
#include <vector>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/spi_command.h"

namespace {

// Reads `page` whole into `reply` (content from byte 4 on); 1 when its first `count` bytes
// equal `expected`. Neither buffer needs clearing: behind its address `cmd` stays zero, and
// the transfer writes every byte of `reply`.
bool pageMatches(std::vector<uint8_t>& cmd, std::vector<uint8_t>& reply, uint32_t page,
                 const uint8_t* expected, uint32_t count) {
    Spi_SetCommandRW(kRead, cmd.data(), page * g_flash.PageSize);
    Spi_Command(cmd.data(), reply.data(), static_cast<int32_t>(cmd.size()));
    return std::memcmp(reply.data() + kAddressedCommandSize, expected, count) == 0;
}

}  // namespace

uint8_t Spi_Verify(const uint8_t* data, uint32_t size, uint32_t startPage, uint8_t verbose) {
    const uint32_t pageSize = g_flash.PageSize;
    std::vector<uint8_t> cmd(pageSize + kAddressedCommandSize);
    std::vector<uint8_t> reply(pageSize + kAddressedCommandSize);
    if (verbose)
        puts("Verifying  :");

    const uint32_t fullPages = size / pageSize;
    const uint32_t rest = size % pageSize;
    bool failed = false;
    uint32_t failedPage = 0;
    for (uint32_t i = 0; i < fullPages && !failed; ++i) {
        const uint32_t page = startPage + i;
        if (!pageMatches(cmd, reply, page, data + uint64_t{i} * pageSize, pageSize)) {
            printf("Error in Verify: first byte of data [0x%02X] ..\n",
                   reply[kAddressedCommandSize]);
            failed = true;
            failedPage = page;
        }
        if (verbose && Spi_DotPage(page))
            Spi_ProgressDot();
    }
    if (!failed && rest != 0) {
        const uint32_t page = startPage + fullPages;
        if (!pageMatches(cmd, reply, page, data + uint64_t{fullPages} * pageSize, rest)) {
            failed = true;
            failedPage = page;
        }
    }

    if (verbose) {
        if (failed) {
            printf("Failed (@ Page: %d)\n", static_cast<int>(failedPage));
        } else {
            puts("Pass");
        }
    }
    fflush(stdout);
    return failed ? 0 : 1;
}
