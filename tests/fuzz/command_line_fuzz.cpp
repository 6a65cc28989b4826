// SPDX-License-Identifier: MIT
// The command line and the page offset text: the input's NUL-separated pieces are the arguments.
// A line the program runs names a bit file and, if any, an offset of digits only; a refused
// line says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

bool digits_only(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"hsflash"};
    for (std::string& a : fuzz::split_arguments(data, size))
        args.push_back(std::move(a));
    std::vector<char*> argv = fuzz::argv_of(args);
    const CommandLine line = parseCommandLine(static_cast<int>(args.size()), argv.data());

    using Action = CommandLine::Action;
    if (line.action == Action::Run) {
        const bool reading = line.mode == CommandLine::Mode::Read;
        if ((reading ? line.outputFile : line.bitFile) == nullptr)
            __builtin_trap();
        if (line.lengthText != nullptr && (!reading || !digits_only(line.lengthText)))
            __builtin_trap();
        if (line.offsetText != nullptr && !digits_only(line.offsetText))
            __builtin_trap();
    }
    if (line.action == Action::Error && line.error.empty())
        __builtin_trap();
    for (size_t i = 1; i < args.size(); ++i) {
        if (isPageOffsetText(args[i].c_str()) != digits_only(args[i]))
            __builtin_trap();
    }
    return 0;
}
