// The run: command line, bit file, link, programming sequence, and the cleanup that matches how
// far the run got.
#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/bit_image.h"
#include "app/program_flash.h"
#include "flash/flash_descriptor.h"
#include "link/link_state.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] = "Usage: program <bit file> [page offset]";

void releaseImage() {
    free(g_bitImage.buffer);
    g_bitImage.buffer = nullptr;
}

}  // namespace

int hsflash_main(int argc, char** argv) {
    // Every write, a lone progress dot included, reaches the console at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The run's records start empty, also when a process runs more than once.
    g_bitImage = {};
    g_link = {};
    g_flash = {};

    if (argc < 2) {
        puts(kUsage);
        return kExitUsage;
    }
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        puts(kUsage);
        return kExitSuccess;
    }

    // The file is loaded first, so that a bad file never leads to a device access.
    if (!readFile(argv[1]))
        return kExitFailure;

    int status = kExitFailure;
    switch (Link_Open()) {
        case LinkOpenResult::NothingOpened:
            releaseImage();
            return kExitFailure;
        case LinkOpenResult::OpenedNotReady:
            break;
        case LinkOpenResult::Ready:
            if (!Link_SendProgrammingCommand())
                break;
            Link_WaitForHeadstage();
            printf("\nProgramming External Flash Memory with \"%s\".\n", argv[1]);
            if (ProgramFlash(argc > 2 ? argv[2] : nullptr))
                status = kExitSuccess;
            break;
    }

    Link_Close();
    releaseImage();
    return status;
}
