// SPDX-License-Identifier: MIT
// The command line: options from a table, then the bit file and the page offset. Parsing is a
// pure function of argv, so that nothing is opened before the whole line has been judged.
#ifndef HSFLASH_APP_COMMAND_LINE_H
#define HSFLASH_APP_COMMAND_LINE_H

#include <cstddef>
#include <string>

struct CommandLine {
    enum class Action {
        Run,      // `mode` with `bitFile` (or `outputFile`) at `offsetText` (null: the default)
        Help,     // -h / --help
        Version,  // --version: the name and the version, nothing else
        List,     // --list: the attached bridges, nothing else
        Probe,    // --probe: what the bridge, headstage and chip say; nothing is written
        Usage,    // no bit file named: the usage line, nothing else
        Error,    // the line cannot be taken as it stands: `error` says why
    };
    // What a run does with the flash.
    enum class Mode {
        Program,     // erase, program, verify, protect `bitFile`
        Read,        // --read: the flash into `outputFile`, nothing written to the chip
        VerifyOnly,  // --verify-only: compare the flash with `bitFile`, nothing written
    };
    Action action = Action::Usage;
    Mode mode = Mode::Program;
    const char* bitFile = nullptr;
    const char* outputFile = nullptr;  // --read FILE
    const char* lengthText = nullptr;  // --length BYTES (--read only); null: to the chip's end
    const char* offsetText = nullptr;
    const char* serial = nullptr;  // --serial: the bridge to open; null: the first one found
    std::string error;             // Action::Error: one line, without the program name
    bool showUsage = false;        // Action::Error: the usage line follows the error
    bool fast = false;             // --fast: batched transfers and finer erase polls
    bool probe = false;            // --probe given
    bool all = false;              // --all: one child run per attached bridge
};

// One option the program knows. `takesValue`: the next argument is its value.
struct CommandLineOption {
    const char* name;
    bool takesValue;
    void (*apply)(CommandLine& line, const char* value);
    const char* valueName;  // for the help text, when it takes a value
    const char* help;       // one line for the help text; null: shown with the row before
};

// The table, in the order the help text lists it.
const CommandLineOption* commandLineOptions(size_t* count);

// argv[1..argc-1]. "--" ends the options, so a bit file named "-x" can still be given.
CommandLine parseCommandLine(int argc, char** argv);

// A page offset is one or more decimal digits and nothing else.
bool isPageOffsetText(const char* text);

#endif  // HSFLASH_APP_COMMAND_LINE_H
