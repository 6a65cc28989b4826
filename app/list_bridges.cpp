// SPDX-License-Identifier: MIT
#include "app/list_bridges.h"

#include <cstdio>
#include <vector>

#include "link/bridge_list.h"
#include "link/diagnostics.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
// In the serial column for a bridge the listing does not name.
constexpr char kUnknownSerial[] = "unknown";

}  // namespace

int ListBridges() {
    std::vector<BridgeEntry> bridges;
    std::vector<BridgeEntry> others;
    if (Link_ListBridges(&bridges, &others) != BridgeListResult::Listed)
        return kExitFailure;
    // Standard output carries only the bridges, one a line with the serial number first, so
    // that `hsflash --list | cut -d' ' -f1` gives what --serial takes.
    size_t unnamed = 0;
    for (const BridgeEntry& b : bridges) {
        unnamed += b.serial.empty() ? 1 : 0;
        printf("%s %s %s\n", b.serial.empty() ? kUnknownSerial : b.serial.c_str(),
               Link_ListedLocationText(b.location).c_str(), b.busy ? "busy" : "free");
    }
    if (bridges.empty())
        Diag_Line("no bridge \"%s\" is attached", kBridgeDescription);
    if (unnamed > 0) {
        Diag_Line(
            "%zu FT2232H %s open in another process, and FTDI's library lists %s without "
            "description or serial number ('%s'): %s may be a headstage bridge",
            unnamed, unnamed == 1 ? "channel is" : "channels are", unnamed == 1 ? "it" : "them",
            kUnknownSerial, unnamed == 1 ? "it" : "each");
    }
    Link_ExplainOtherBridges(bridges, others);
    return kExitSuccess;
}
