// SPDX-License-Identifier: MIT
#include "app/list_bridges.h"

#include <cstdio>
#include <vector>

#include "link/bridge_list.h"
#include "link/diagnostics.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

}  // namespace

int ListBridges() {
    std::vector<BridgeEntry> bridges;
    if (Link_ListBridges(&bridges) != BridgeListResult::Listed)
        return kExitFailure;
    // Standard output carries only the bridges, one a line with the serial number first, so
    // that `hsflash --list | cut -d' ' -f1` gives what --serial takes.
    for (const BridgeEntry& b : bridges) {
        printf("%s %s %s\n", b.serial.c_str(), Link_LocationText(b.location).c_str(),
               b.busy ? "busy" : "free");
    }
    if (bridges.empty())
        Diag_Line("no bridge \"%s\" is attached", kBridgeDescription);
    return kExitSuccess;
}
