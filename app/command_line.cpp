// SPDX-License-Identifier: MIT
#include "app/command_line.h"

#include <cstring>
#include <iterator>
#include <utility>

namespace {

// The first reason found is the one reported. A malformed line shows the usage line after it;
// a bad page offset is its own one line.
void fail(CommandLine& line, std::string message, bool showUsage = true) {
    if (line.action == CommandLine::Action::Error)
        return;
    line.action = CommandLine::Action::Error;
    line.error = std::move(message);
    line.showUsage = showUsage;
}

void applyHelp(CommandLine& line, const char*) {
    if (line.action != CommandLine::Action::Error)
        line.action = CommandLine::Action::Help;
}

// Help wins over the version, as the version over a run.
void applyVersion(CommandLine& line, const char*) {
    if (line.action != CommandLine::Action::Error && line.action != CommandLine::Action::Help)
        line.action = CommandLine::Action::Version;
}

void applyList(CommandLine& line, const char*) {
    if (line.action != CommandLine::Action::Error && line.action != CommandLine::Action::Help &&
        line.action != CommandLine::Action::Version)
        line.action = CommandLine::Action::List;
}

void applySerial(CommandLine& line, const char* value) {
    if (*value == '\0') {
        fail(line, "option '--serial' needs a serial number");
        return;
    }
    if (line.serial != nullptr) {
        fail(line, "option '--serial' is given twice");
        return;
    }
    line.serial = value;
}

void applyFast(CommandLine& line, const char*) {
    line.fast = true;
}

// Judged after the whole line, like a run: what stands beside it decides.
void applyProbe(CommandLine& line, const char*) {
    line.probe = true;
}

void applyRead(CommandLine& line, const char* value) {
    if (*value == '\0') {
        fail(line, "option '--read' needs the name of the file to write");
        return;
    }
    if (line.outputFile != nullptr) {
        fail(line, "option '--read' is given twice");
        return;
    }
    line.outputFile = value;
}

void applyLength(CommandLine& line, const char* value) {
    if (line.lengthText != nullptr) {
        fail(line, "option '--length' is given twice");
        return;
    }
    line.lengthText = value;
}

void applyVerifyOnly(CommandLine& line, const char*) {
    line.mode = CommandLine::Mode::VerifyOnly;
}

void applyAll(CommandLine& line, const char*) {
    line.all = true;
}

// Every option the program knows; an argument that starts with '-' and is none of these is a
// usage error, never a file name or a page offset.
const CommandLineOption kOptions[] = {
    {"-h", false, applyHelp, nullptr, "this help"},
    {"--help", false, applyHelp, nullptr, nullptr},
    {"--version", false, applyVersion, nullptr, "the program's name and version"},
    {"--list", false, applyList, nullptr, "list the attached bridges and end"},
    {"--probe", false, applyProbe, nullptr,
     "report what the bridge, headstage and chip say; write nothing"},
    {"--serial", true, applySerial, "SERIAL", "open the bridge with this serial number"},
    {"--fast", false, applyFast, nullptr,
     "fewer round trips: batched transfers, 10 ms erase polls"},
    {"--read", true, applyRead, "FILE", "read the flash into FILE (from [page offset], default 0)"},
    {"--length", true, applyLength, "BYTES", "with --read: bytes to read (default: to the end)"},
    {"--verify-only", false, applyVerifyOnly, nullptr,
     "compare the flash with <bit file>, write nothing"},
    {"--all", false, applyAll, nullptr, "program every attached bridge at once, then a summary"},
};

const CommandLineOption* findOption(const char* arg) {
    for (const CommandLineOption& option : kOptions) {
        if (strcmp(arg, option.name) == 0)
            return &option;
    }
    return nullptr;
}

// The page offset as typed: a run goes ahead only with a well-formed one (or none).
CommandLine& checkOffset(CommandLine& line) {
    if (line.offsetText != nullptr && !isPageOffsetText(line.offsetText)) {
        fail(line,
             std::string("page offset '") + line.offsetText +
                 "' is not a page number: give one or more decimal digits, a count of "
                 "256-byte pages",
             false);
        return line;
    }
    line.action = CommandLine::Action::Run;
    return line;
}

// The modes that exclude each other, and what each takes; false once `line` is an error.
bool checkModes(CommandLine& line, const char* const* positional, int positionalCount) {
    const bool reading = line.outputFile != nullptr;
    if (reading && line.mode == CommandLine::Mode::VerifyOnly)
        fail(line, "options '--read' and '--verify-only' exclude each other");
    else if (line.lengthText != nullptr && !reading)
        fail(line, "option '--length' goes with '--read' only");
    else if (line.lengthText != nullptr &&
             (!isPageOffsetText(line.lengthText) ||
              line.lengthText[std::strspn(line.lengthText, "0")] == '\0'))
        fail(line,
             std::string("length '") + line.lengthText +
                 "' is not a count of bytes: give decimal digits, 1 or more",
             false);
    else if (line.all && reading)
        fail(line, "option '--all' programs or verifies; it does not go with '--read'");
    else if (line.all && line.serial != nullptr)
        fail(line, "option '--all' chooses the bridges itself; it does not go with '--serial'");
    else if (reading && positionalCount > 1)
        fail(line, std::string("too many arguments: '") + positional[1] +
                       "' (expected --read FILE [page offset])");
#ifdef _WIN32
    else if (line.all && positionalCount > 0)
        fail(line,
             "option '--all' is not available on Windows: program each bridge with '--serial "
             "SERIAL' ('--list' names them)",
             false);
#endif
    return line.action != CommandLine::Action::Error;
}

}  // namespace

const CommandLineOption* commandLineOptions(size_t* count) {
    *count = std::size(kOptions);
    return kOptions;
}

bool isPageOffsetText(const char* text) {
    if (text == nullptr || *text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    const char* positional[2] = {};
    int positionalCount = 0;
    bool optionsEnded = false;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!optionsEnded && arg[0] == '-') {
            if (strcmp(arg, "--") == 0) {
                optionsEnded = true;
                continue;
            }
            const CommandLineOption* option = findOption(arg);
            if (option == nullptr) {
                fail(line, std::string("unknown option '") + arg + "' (see --help)");
                continue;
            }
            const char* value = nullptr;
            if (option->takesValue) {
                if (i + 1 >= argc) {
                    fail(line, std::string("option '") + arg + "' needs a value");
                    continue;
                }
                value = argv[++i];
            }
            option->apply(line, value);
            continue;
        }
        if (positionalCount == static_cast<int>(std::size(positional))) {
            fail(line, std::string("too many arguments: '") + arg +
                           "' (expected <bit file> [page offset])");
            continue;
        }
        positional[positionalCount++] = arg;
    }

    if (line.action == CommandLine::Action::Error || line.action == CommandLine::Action::Help ||
        line.action == CommandLine::Action::Version)
        return line;
    if (line.outputFile != nullptr && line.mode == CommandLine::Mode::Program)
        line.mode = CommandLine::Mode::Read;
    const bool otherMode =
        line.outputFile != nullptr || line.mode != CommandLine::Mode::Program || line.all;
    if (line.action == CommandLine::Action::List) {
        // A listing sends nothing anywhere, so a file or a serial beside it is a mistake.
        if (positionalCount > 0 || line.serial != nullptr || line.probe)
            fail(line, line.probe ? "options '--list' and '--probe' exclude each other"
                                  : "option '--list' takes no bit file and no '--serial'");
        else if (otherMode || line.lengthText != nullptr)
            fail(line, "option '--list' takes no other mode");
        return line;
    }
    if (line.probe) {
        // A probe writes nothing, so a bit file beside it means the user wanted a run.
        if (positionalCount > 0) {
            fail(line, "option '--probe' takes no bit file and no page offset");
            return line;
        }
        if (otherMode || line.lengthText != nullptr) {
            fail(line, "option '--probe' takes no other mode");
            return line;
        }
        line.action = CommandLine::Action::Probe;
        return line;
    }
    if (!checkModes(line, positional, positionalCount))
        return line;
    if (line.mode == CommandLine::Mode::Read) {
        line.offsetText = positional[0];
        return checkOffset(line);
    }
    if (positionalCount == 0) {
        line.action = CommandLine::Action::Usage;
        return line;
    }
    line.bitFile = positional[0];
    line.offsetText = positional[1];
    return checkOffset(line);
}
