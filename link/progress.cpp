// SPDX-License-Identifier: MIT
#include "link/progress.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "link/seam_clock.h"

namespace {

constexpr int kBarWidth = 30;
constexpr uint64_t kNsPerSecond = 1'000'000'000ull;

struct Phase {
    bool terminal = false;
    bool active = false;
    bool drawn = false;     // a live line stands on the terminal, its cursor at its end
    bool dotsOpen = false;  // dots stand on a row that no line end has closed yet
    uint64_t total = 0;
    uint64_t done = 0;
    const char* unit = "";
    uint64_t startNs = 0;
    uint64_t second = 0;  // the elapsed second last drawn
    char last[160] = "";
    size_t lastLength = 0;
};

Phase g_phase;

// "1:05", or "1:02:03" past an hour.
void formatTime(char* out, size_t size, uint64_t seconds) {
    if (seconds >= 3600) {
        snprintf(out, size, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                 static_cast<unsigned long long>(seconds / 60 % 60),
                 static_cast<unsigned long long>(seconds % 60));
    } else {
        snprintf(out, size, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                 static_cast<unsigned long long>(seconds % 60));
    }
}

void render(char* line, size_t size, bool final) {
    const uint64_t total = g_phase.total;
    const uint64_t done = g_phase.done < total ? g_phase.done : total;
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    const int filled = total == 0 ? kBarWidth : static_cast<int>(done * kBarWidth / total);
    char bar[kBarWidth + 1];
    memset(bar, '#', static_cast<size_t>(filled));
    memset(bar + filled, '-', static_cast<size_t>(kBarWidth - filled));
    bar[kBarWidth] = '\0';

    const uint64_t elapsedNs = Link_NowNs() - g_phase.startNs;
    char elapsed[24];
    formatTime(elapsed, sizeof elapsed, elapsedNs / kNsPerSecond);
    char left[40] = "";
    if (final) {
        snprintf(left, sizeof left, " ");
    } else if (done > 0 && done < total) {
        // Straight-line estimate from the rate so far.
        const double rest = static_cast<double>(elapsedNs) * static_cast<double>(total - done) /
                            static_cast<double>(done) / static_cast<double>(kNsPerSecond);
        char time[24];
        formatTime(time, sizeof time, static_cast<uint64_t>(rest + 0.5));
        snprintf(left, sizeof left, ", %s left", time);
    } else if (done < total) {
        snprintf(left, sizeof left, ", --:-- left");
    }
    snprintf(line, size, "[%s] %llu/%llu %s %3u%% %s%s", bar, static_cast<unsigned long long>(done),
             static_cast<unsigned long long>(total), g_phase.unit, percent, elapsed, left);
}

void draw(bool final) {
    char line[sizeof g_phase.last];
    render(line, sizeof line, final);
    if (g_phase.drawn && strcmp(line, g_phase.last) == 0)
        return;
    const size_t length = strlen(line);
    // Blanks over what a longer previous line left behind, then back to the line's end.
    const size_t pad =
        g_phase.drawn && g_phase.lastLength > length ? g_phase.lastLength - length : 0;
    fprintf(stdout, "\r%s%*s", line, static_cast<int>(pad), "");
    for (size_t i = 0; i < pad; ++i)
        fputc('\b', stdout);
    fflush(stdout);
    memcpy(g_phase.last, line, length + 1);
    g_phase.lastLength = length;
    g_phase.drawn = true;
}

}  // namespace

void Progress_SetTerminal(bool terminal) {
    g_phase = Phase{};
    g_phase.terminal = terminal;
}

bool Progress_OnTerminal() {
    return g_phase.terminal;
}

void Progress_Begin(uint64_t total, const char* unit) {
    g_phase.dotsOpen = false;
    if (!g_phase.terminal)
        return;
    const bool terminal = g_phase.terminal;
    g_phase = Phase{};
    g_phase.terminal = terminal;
    g_phase.active = true;
    g_phase.total = total;
    g_phase.unit = unit;
    g_phase.startNs = Link_NowNs();
    draw(false);
}

void Progress_Advance(uint64_t done) {
    if (!g_phase.active)
        return;
    // Redrawn when the percentage or the elapsed second changes, not for every unit: a
    // 16 MiB image would otherwise send a line per KiB to the terminal.
    const uint64_t total = g_phase.total;
    const auto percent = [total](uint64_t n) { return total == 0 ? 100 : n * 100 / total; };
    const uint64_t second = (Link_NowNs() - g_phase.startNs) / kNsPerSecond;
    const bool changed = percent(done) != percent(g_phase.done) || second != g_phase.second;
    g_phase.done = done;
    if (changed || !g_phase.drawn) {
        g_phase.second = second;
        draw(false);
    }
}

void Progress_Dot() {
    if (g_phase.terminal)
        return;
    fputs(".", stdout);
    fflush(stdout);
    g_phase.dotsOpen = true;
}

void Progress_End() {
    g_phase.dotsOpen = false;
    if (!g_phase.active)
        return;
    draw(true);
    g_phase.active = false;
    g_phase.drawn = false;
}

void Progress_Break() {
    if (!g_phase.drawn)
        return;
    fputs("\n", stdout);
    fflush(stdout);
    g_phase.drawn = false;
    // The next update draws the line anew below the text.
    g_phase.last[0] = '\0';
    g_phase.lastLength = 0;
}

void Progress_Abort() {
    if (g_phase.dotsOpen) {
        fputs("\n", stdout);
        fflush(stdout);
        g_phase.dotsOpen = false;
    }
    Progress_Break();
    g_phase.active = false;
}
