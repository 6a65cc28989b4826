// SPDX-License-Identifier: MIT
// The run: command line, bit file, link, programming sequence, and the cleanup that matches how
// far the run got.
#include "app/run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app/all_bridges.h"
#include "app/bit_image.h"
#include "app/command_line.h"
#include "app/help.h"
#include "app/interruption.h"
#include "app/list_bridges.h"
#include "app/output_file.h"
#include "app/probe.h"
#include "app/program_flash.h"
#include "app/read_flash.h"
#include "flash/flash_descriptor.h"
#include "link/bridge_list.h"
#include "link/diagnostics.h"
#include "link/link_state.h"
#include "link/progress.h"
#include "link/seam_lookup.h"
#include "link/spi_batch.h"
#include "link/stop_request.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] = "Usage: program <bit file> [page offset]";

// A usage error shows the usage line as ever, then says where the options are.
void printUsageError() {
    puts(kUsage);
    Diag_Line("'%s --help' lists the options", Diag_ProgramName());
}

// The provider learns the run's files before the bridge is opened, so that files of its own
// (the emulator's trace and image) never write into them.
void tellProviderFile(const char* path) {
    using ProgramFileFunction = void (*)(const char*);
    const auto tell = reinterpret_cast<ProgramFileFunction>(Seam_Lookup("Platform_ProgramFile"));
    if (tell != nullptr)
        tell(path);
}

void releaseImage() {
    free(g_bitImage.buffer);
    g_bitImage.buffer = nullptr;
}

// Opens the bridge, brings the headstage into its programming mode and hands over to
// `sequence`; resets and closes the bridge as far as it got. A stop request ends each wait and
// step early; the bridge is still reset and closed.
int onHeadstage(const std::function<uint8_t()>& sequence) {
    int status = kExitFailure;
    switch (Stop_Requested() ? LinkOpenResult::NothingOpened : Link_Open()) {
        case LinkOpenResult::NothingOpened:
            return kExitFailure;
        case LinkOpenResult::OpenedNotReady:
            break;
        case LinkOpenResult::Ready:
            if (Stop_Requested() || !Link_SendProgrammingCommand())
                break;
            if (!Link_WaitForHeadstage())
                break;
            if (sequence())
                status = kExitSuccess;
            break;
    }
    Link_Close();
    // What the run did may not have been kept (the emulator saves its image at the close).
    if (status == kExitSuccess && g_link.ftStatus != FT_OK) {
        Diag_Line("closing the bridge failed (FT_Close returned %u), so the run fails",
                  static_cast<unsigned>(g_link.ftStatus));
        status = kExitFailure;
    }
    return status;
}

// Program or verify: the file is loaded first, so that a bad file never leads to a device
// access.
int runFlash(const CommandLine& line) {
    if (!readFile(line.bitFile))
        return kExitFailure;
    tellProviderFile(line.bitFile);
    const bool verifyOnly = line.mode == CommandLine::Mode::VerifyOnly;
    const int status = onHeadstage([&]() -> uint8_t {
        if (verifyOnly) {
            printf("\nVerifying External Flash Memory against \"%s\".\n", line.bitFile);
            return VerifyFlash(line.offsetText);
        }
        printf("\nProgramming External Flash Memory with \"%s\".\n", line.bitFile);
        return ProgramFlash(line.offsetText);
    });
    releaseImage();
    return status;
}

// --read: the file's temporary is made first, so that a folder that cannot be written never
// leads to a device access; the file takes its name only once the whole read is in it.
int runRead(const CommandLine& line) {
    OutputFile file;
    if (!Output_Begin(&file, line.outputFile))
        return kExitFailure;
    tellProviderFile(line.outputFile);
    g_flashPhase = FlashPhase::Reading;
    std::vector<uint8_t> data;
    int status = onHeadstage([&]() -> uint8_t {
        printf("\nReading External Flash Memory into \"%s\".\n", line.outputFile);
        return ReadFlash(line.offsetText, line.lengthText, &data);
    });
    if (status == kExitSuccess &&
        (Stop_Requested() || !Output_Commit(&file, data.data(), data.size())))
        status = kExitFailure;
    Output_Discard(&file);
    return status;
}

}  // namespace

int hsflash_main(int argc, char** argv) {
    // Every write, a lone progress dot included, reaches the console at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The run's records start empty, also when a process runs more than once.
    g_bitImage = {};
    g_link = {};
    g_flash = {};
    Diag_SetProgramName(argc > 0 ? argv[0] : nullptr);

    // The whole line is judged before anything is opened: a mistyped offset must never
    // become page 0.
    const CommandLine line = parseCommandLine(argc, argv);
    switch (line.action) {
        case CommandLine::Action::Usage:
            printUsageError();
            return kExitUsage;
        case CommandLine::Action::Help:
            puts(kUsage);
            PrintHelp();
            return kExitSuccess;
        case CommandLine::Action::Version:
            PrintVersion();
            return kExitSuccess;
        case CommandLine::Action::Error:
            Diag_Line("%s", line.error.c_str());
            if (line.showUsage)
                printUsageError();
            return kExitUsage;
        case CommandLine::Action::List:
            return ListBridges();
        case CommandLine::Action::Run:
        case CommandLine::Action::Probe:
            break;
    }
    // Each bridge gets a run of its own, in a child process that does all of the above.
    if (line.all)
        return RunAllBridges(line, argc > 0 ? argv[0] : nullptr);
    Link_SelectSerial(line.serial);

    g_fastMode = line.fast;

    // On a terminal the phases show a live line instead of their dots.
    Progress_SetTerminal(isatty(STDOUT_FILENO) == 1);
    g_flashPhase = FlashPhase::Untouched;
    Interruption_Install();
    int status = kExitFailure;
    bool complete = false;  // the run's work stands whatever comes after it
    if (line.action == CommandLine::Action::Probe) {
        status = onHeadstage(ProbeHeadstage);
    } else if (line.mode == CommandLine::Mode::Read) {
        status = runRead(line);
        // Once the file has its name, a stop comes too late to change anything.
        complete = status == kExitSuccess;
    } else {
        status = runFlash(line);
    }
    if (Stop_Requested() && !complete)
        status = Interruption_Report();
    Interruption_Restore();
    // The resize handler goes with the run.
    Progress_SetTerminal(false);
    return status;
}
