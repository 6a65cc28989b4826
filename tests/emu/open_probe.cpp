// SPDX-License-Identifier: MIT
// A minimal host linked against the provider library: opens the headstage, reports the status
// on standard output and closes it again. The process tests run it as a second program.
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/d2xx.h"

int main() {
#ifdef _WIN32
    // Binary console streams, as hsflash has them: lines end in "\n" alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // keep the order of the two streams
    char description[] = "Morvalentics MCU A";
    FT_HANDLE handle = nullptr;
    FT_STATUS status = FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle);
    std::printf("FT_OpenEx=%u\n", static_cast<unsigned>(status));
    if (status == FT_OK)
        std::printf("FT_Close=%u\n", static_cast<unsigned>(FT_Close(handle)));
    return 0;
}
