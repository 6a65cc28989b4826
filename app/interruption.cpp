// SPDX-License-Identifier: MIT
#include "app/interruption.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/program_flash.h"
#include "link/diagnostics.h"
#include "link/progress.h"
#include "link/stop_request.h"

namespace {

// A hang-up (the ssh session or terminal that went away) is a request to stop like SIGTERM: the
// flash must not be left half written because nobody is watching.
#ifdef SIGHUP
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
#else
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
#endif
constexpr size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
#ifdef _WIN32
// Windows has no sigaction; its C runtime runs a console Ctrl-C as SIGINT (and puts the default
// back first, so a second Ctrl-C ends the program at once).
using Handler = void (*)(int);
Handler g_previous[kStopSignalCount];
#else
struct sigaction g_previous[kStopSignalCount];
// A reader that went away (`| head`) must not end the run mid-flash: writes to it fail instead,
// and the run goes on to its end and its exit status.
struct sigaction g_previousPipe;
#endif
bool g_installed = false;
bool g_keepToExit = false;
// A file the run has made and must not leave behind, also when a second signal ends it.
// The flag is set only once the whole name stands, so the handler never sees half of one.
char g_removeOnAbort[4096];
std::atomic<bool> g_removeArmed{false};

extern "C" void onStopSignal(int signal) {
    if (Stop_Requested()) {
        // The second one: the operator does not want to wait for the cleanup; only the
        // run's temporary file goes (remove() is a plain unlink there).
        if (g_removeArmed.load())
            std::remove(g_removeOnAbort);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    Stop_Request(signal);
}

const char* flashState() {
    switch (g_flashPhase) {
        case FlashPhase::Untouched:
            return "the flash was not changed";
        case FlashPhase::Unprotecting:
            return "the lower part's protection may be cleared, the contents are unchanged; run "
                   "again";
        case FlashPhase::Erasing:
            return "sectors under the image may be erased; run again";
        case FlashPhase::Programming:
            return "the flash holds part of the image; run again";
        case FlashPhase::Verifying:
            return "the image is written but not verified; run again";
        case FlashPhase::Protecting:
            return "the image is written and verified, the lower part may not be protected; "
                   "run again";
        case FlashPhase::Done:
            return "the image is written and verified";
        case FlashPhase::Reading:
            return "the flash was not changed and no file was written";
        case FlashPhase::VerifyingOnly:
            return "the flash was not changed";
    }
    return "the flash state is unknown; run again";
}

const char* phaseName() {
    switch (g_flashPhase) {
        case FlashPhase::Untouched:
            return "before the flash was written";
        case FlashPhase::Unprotecting:
            return "while clearing the protection";
        case FlashPhase::Erasing:
            return "during erasing";
        case FlashPhase::Programming:
            return "during programming";
        case FlashPhase::Verifying:
            return "during verification";
        case FlashPhase::Protecting:
            return "while protecting";
        case FlashPhase::Done:
            return "at the end of the run";
        case FlashPhase::Reading:
            return "during the read";
        case FlashPhase::VerifyingOnly:
            return "during verification";
    }
    return "";
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
#ifdef SIGHUP
        case SIGHUP:
            return "SIGHUP";
#endif
    }
    return "SIGINT";
}

}  // namespace

void Interruption_Install() {
    Stop_Clear();
    // A signal the caller set to be ignored (SIGINT for a script's background job, nohup's
    // SIGHUP) stays ignored.
#ifdef _WIN32
    for (size_t i = 0; i < kStopSignalCount; ++i) {
        g_previous[i] = std::signal(kStopSignals[i], onStopSignal);
        if (g_previous[i] == SIG_IGN)
            std::signal(kStopSignals[i], SIG_IGN);
    }
#else
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a signal must not turn a USB transfer into a failed one.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kStopSignalCount; ++i) {
        sigaction(kStopSignals[i], nullptr, &g_previous[i]);
        if (g_previous[i].sa_handler != SIG_IGN)
            sigaction(kStopSignals[i], &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &g_previousPipe);
#endif
    g_installed = true;
}

void Interruption_KeepToExit() {
    g_keepToExit = true;
}

void Interruption_Restore() {
    if (!g_installed || g_keepToExit)
        return;
    for (size_t i = 0; i < kStopSignalCount; ++i) {
#ifdef _WIN32
        std::signal(kStopSignals[i], g_previous[i]);
#else
        sigaction(kStopSignals[i], &g_previous[i], nullptr);
#endif
    }
#ifndef _WIN32
    sigaction(SIGPIPE, &g_previousPipe, nullptr);
#endif
    g_installed = false;
}

void Interruption_RemoveOnAbort(const char* path) {
    g_removeArmed.store(false);
    if (path == nullptr || strlen(path) >= sizeof g_removeOnAbort)
        return;
    memcpy(g_removeOnAbort, path, strlen(path) + 1);
    g_removeArmed.store(true);
}

int Interruption_Report() {
    Progress_Abort();
    const int signal = Stop_Signal();
    Diag_Line("interrupted %s (%s): %s", phaseName(), signalName(signal), flashState());
    return 128 + signal;
}
