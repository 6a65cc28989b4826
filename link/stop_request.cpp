// SPDX-License-Identifier: MIT
#include "link/stop_request.h"

#include <csignal>

#include "link/seam_lookup.h"

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

// The provider's part of a stop, where it has one: a write that hangs on a device that takes no
// data returns within about a second, so the stop is not held up by it.
using ProviderStop = void (*)();
ProviderStop g_providerStop = nullptr;

}  // namespace

void Stop_Request(int signal) {
    g_stopSignal = signal;
    if (g_providerStop != nullptr)
        g_providerStop();
}

int Stop_Signal() {
    return g_stopSignal;
}

bool Stop_Requested() {
    return g_stopSignal != 0;
}

void Stop_Clear() {
    g_stopSignal = 0;
    // Looked up here, outside any signal handler.
    g_providerStop = reinterpret_cast<ProviderStop>(Seam_Lookup("Platform_RequestStop"));
}
