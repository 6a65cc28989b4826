// SPDX-License-Identifier: MIT
#include "app/interruption.h"
#include "app/run.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Both console streams in binary mode: every line ends in a lone "\n", the same bytes as on
    // Linux, so a log or a script sees one account on both systems (a Windows console shows a
    // lone line feed as a new line).
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    Interruption_KeepToExit();
    return hsflash_main(argc, argv);
}
