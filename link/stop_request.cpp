// SPDX-License-Identifier: MIT
#include "link/stop_request.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

}  // namespace

void Stop_Request(int signal) {
    g_stopSignal = signal;
}

int Stop_Signal() {
    return g_stopSignal;
}

bool Stop_Requested() {
    return g_stopSignal != 0;
}

void Stop_Clear() {
    g_stopSignal = 0;
}
