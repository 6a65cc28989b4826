// SPDX-License-Identifier: MIT
#include "link/progress.h"

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "link/seam_clock.h"

namespace {

constexpr int kBarWidth = 30;
// Narrower than this, the bar gives up fields instead.
constexpr int kMinBarWidth = 10;
// When the terminal does not say how wide it is.
constexpr int kDefaultColumns = 80;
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
    size_t resultColumns = 0;  // the final line leaves room for the result text behind it
};

Phase g_phase;

// The terminal's width: read at the start and again after SIGWINCH. The handler only sets the
// flag; the width is read at the next redraw.
int g_columns = kDefaultColumns;
volatile sig_atomic_t g_resized = 0;
#ifndef _WIN32
struct sigaction g_previousWinch;
bool g_winchInstalled = false;

extern "C" void onWindowChange(int) {
    g_resized = 1;
}
#endif

int readColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return kDefaultColumns;
}

void watchWidth(bool on) {
#ifdef _WIN32
    // No resize signal: the console is asked at every redraw.
    (void)on;
#else
    if (on && !g_winchInstalled) {
        struct sigaction action {};
        action.sa_handler = onWindowChange;
        sigemptyset(&action.sa_mask);
        // Restarted calls: a resize must not turn a USB transfer into a failed one.
        action.sa_flags = SA_RESTART;
        g_winchInstalled = sigaction(SIGWINCH, &action, &g_previousWinch) == 0;
    } else if (!on && g_winchInstalled) {
        sigaction(SIGWINCH, &g_previousWinch, nullptr);
        g_winchInstalled = false;
    }
#endif
    g_resized = 0;
    g_columns = on ? readColumns() : kDefaultColumns;
}

int currentColumns() {
#ifdef _WIN32
    g_columns = readColumns();
#else
    if (g_resized) {
        g_resized = 0;
        g_columns = readColumns();
    }
#endif
    return g_columns;
}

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

// The line in at most `room` columns: the full bar and every field where they fit; else a
// narrower bar; else, one by one, without the estimate, the elapsed time and the counts; at the
// last, the percentage alone, or nothing. Widths are taken at the phase's widest counts, so the
// bar keeps its width while the numbers grow.
void render(char* line, size_t size, bool final, int room) {
    const uint64_t total = g_phase.total;
    const uint64_t done = g_phase.done < total ? g_phase.done : total;
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);

    char counts[64];
    snprintf(counts, sizeof counts, "%llu/%llu %s", static_cast<unsigned long long>(done),
             static_cast<unsigned long long>(total), g_phase.unit);
    char widestCounts[64];
    snprintf(widestCounts, sizeof widestCounts, "%llu/%llu %s",
             static_cast<unsigned long long>(total), static_cast<unsigned long long>(total),
             g_phase.unit);
    char percentText[8];
    snprintf(percentText, sizeof percentText, "%3u%%", percent);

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
    const int widestLeft =
        final ? 1
              : std::max(static_cast<int>(strlen(left)), static_cast<int>(strlen(", --:-- left")));

    enum Fields { kAll, kNoEstimate, kNoElapsed, kPercentOnly, kNone };
    const auto fixedWidth = [&](int fields) {
        int width = 3;  // "[", "] "
        if (fields <= kNoElapsed)
            width += static_cast<int>(strlen(widestCounts)) + 1;
        width += static_cast<int>(strlen(percentText));
        if (fields <= kNoEstimate)
            width += 1 + static_cast<int>(strlen(elapsed));
        if (fields == kAll)
            width += widestLeft;
        else if (final)
            width += 1;
        return width;
    };
    int fields = kAll;
    while (fields < kNone && room - fixedWidth(fields) < kMinBarWidth)
        ++fields;

    if (fields == kNone) {
        // No bar fits: the percentage alone, if even that does.
        const int width = static_cast<int>(strlen(percentText)) + (final ? 1 : 0);
        if (room >= width)
            snprintf(line, size, "%s%s", percentText, final ? " " : "");
        else
            line[0] = '\0';
        return;
    }
    const int barWidth = std::min(kBarWidth, room - fixedWidth(fields));
    const int filled = total == 0 ? barWidth : static_cast<int>(done * barWidth / total);
    char bar[kBarWidth + 1];
    memset(bar, '#', static_cast<size_t>(filled));
    memset(bar + filled, '-', static_cast<size_t>(barWidth - filled));
    bar[barWidth] = '\0';

    switch (fields) {
        case kAll:
            snprintf(line, size, "[%s] %s %s %s%s", bar, counts, percentText, elapsed, left);
            break;
        case kNoEstimate:
            snprintf(line, size, "[%s] %s %s %s%s", bar, counts, percentText, elapsed,
                     final ? " " : "");
            break;
        case kNoElapsed:
            snprintf(line, size, "[%s] %s %s%s", bar, counts, percentText, final ? " " : "");
            break;
        default:
            snprintf(line, size, "[%s] %s%s", bar, percentText, final ? " " : "");
            break;
    }
}

void draw(bool final) {
    // The last column stays free: a character written there makes some terminals wrap at once.
    int room = currentColumns() - 1;
    if (final)
        room -= static_cast<int>(g_phase.resultColumns);
    char line[sizeof g_phase.last];
    render(line, sizeof line, final, room < 0 ? 0 : room);
    if (g_phase.drawn && strcmp(line, g_phase.last) == 0)
        return;
    const size_t length = strlen(line);
    // Blanks over what a longer previous line left behind, then back to the line's end; never
    // past the width, where they would wrap.
    const size_t limit = static_cast<size_t>(currentColumns() - 1);
    const size_t reach = std::min(g_phase.lastLength, limit);
    const size_t pad = g_phase.drawn && reach > length ? reach - length : 0;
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
    watchWidth(terminal);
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

void Progress_End(size_t resultColumns) {
    g_phase.dotsOpen = false;
    if (!g_phase.active)
        return;
    g_phase.resultColumns = resultColumns;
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

size_t Progress_TextColumns(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    return length > 0 ? static_cast<size_t>(length) : 0;
}
