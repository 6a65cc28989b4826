// SPDX-License-Identifier: MIT
// The --serial value, from the command line to the open: the input is the value. Two headstage
// bridges are attached; the open succeeds exactly when the value is one of their serial numbers,
// and opens that one. Otherwise no bridge is opened and one line says why, with any control
// character of the value escaped.
#include <string>
#include <vector>

#include "app/command_line.h"
#include "link/bridge_list.h"
#include "platform/emu/emulator.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

const char* const kSerials[] = {"HS000001", "HS000002"};

void attach_bridges() {
    std::vector<emu::DeviceConfig> bridges;
    for (const char* serial : kSerials) {
        emu::DeviceConfig c;
        c.serial = serial;
        c.trace_keep = 64;
        bridges.push_back(c);
    }
    emu::configure_bridges(bridges);
}

bool opened_anything() {
    for (size_t i = 0; i < emu::bridge_count(); ++i) {
        emu::select_bridge(i);
        for (const emu::TraceEvent& e : emu::calls()) {
            if (e.name == "FT_OpenEx" && e.status == FT_OK)
                return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An argument ends at its first NUL, as it would in argv.
    const std::string value(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"hsflash-emu", "--serial", value.c_str(), "design.bit"};
    std::vector<char*> argv = fuzz::argv_of(args);
    const CommandLine line = parseCommandLine(static_cast<int>(args.size()), argv.data());
    if (line.action != CommandLine::Action::Run) {
        fuzz::require(line.action == CommandLine::Action::Error && !line.error.empty(),
                      "a serial that is not taken is a usage error with a reason");
        fuzz::require(args[2].empty(), "only an empty serial is refused on the command line");
        return 0;
    }
    fuzz::require(line.serial != nullptr && args[2] == line.serial, "the serial as given");

    attach_bridges();
    Link_SelectSerial(line.serial);
    FT_HANDLE handle = nullptr;
    bool attached = false;
    for (const char* serial : kSerials)
        attached = attached || args[2] == serial;

    fuzz::Console console;
    const FT_STATUS status = Link_OpenSelected(&handle);
    if (status == FT_OK) {
        fuzz::require(attached, "only an attached serial opens");
        fuzz::require(emu::config().serial == args[2], "the bridge with that serial is opened");
        FT_Close(handle);
        fuzz::require(console.text().empty(), "a good open says nothing");
        return 0;
    }
    fuzz::require(!attached, "an attached, free bridge opens");
    fuzz::require(!opened_anything(), "no other bridge is opened instead");
    Link_ExplainSelectedOpenFailure();
    const std::string said = console.text();
    fuzz::require(!said.empty() && said.find('\n') == said.size() - 1,
                  "one line says why the open failed");
    fuzz::require(!fuzz::has_raw_control(said), "the serial is shown escaped");
    return 0;
}
