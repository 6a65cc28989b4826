// SPDX-License-Identifier: MIT
#include "link/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link/progress.h"
#include "platform/printable_text.h"

namespace {

char g_programName[64] = "hsflash";

}  // namespace

void Diag_SetProgramName(const char* argv0) {
    const char* name = "hsflash";
    if (argv0 != nullptr && *argv0 != '\0') {
        const char* slash = strrchr(argv0, '/');
        const char* backslash = strrchr(argv0, '\\');
        const char* last = slash > backslash ? slash : backslash;
        name = last != nullptr ? last + 1 : argv0;
        if (*name == '\0')
            name = "hsflash";
    }
    snprintf(g_programName, sizeof g_programName, "%s", name);
#ifdef _WIN32
    const size_t length = strlen(g_programName);
    if (length > 4 && _stricmp(g_programName + length - 4, ".exe") == 0)
        g_programName[length - 4] = '\0';
#endif
}

const char* Diag_ProgramName() {
    return g_programName;
}

void Diag_Line(const char* format, ...) {
    // Built whole first, so that the line reaches an unbuffered stderr in one write.
    char line[1024];
    int used = snprintf(line, sizeof line, "%s: ", g_programName);
    if (used < 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    // A live progress line on the terminal is ended first, or the two would share a line.
    Progress_Break();
    // Every line is one event: a control character in it came from a path or a serial.
    fprintf(stderr, "%s\n", printable_text(line).c_str());
}
