// SPDX-License-Identifier: MIT
// Several headstages on one host: the bridges with the headstage's description, listed through
// the provider's D2XX listing calls (looked up at run time, since an older provider lacks them),
// and the open of one of them by its serial number.
#ifndef HSFLASH_LINK_BRIDGE_LIST_H
#define HSFLASH_LINK_BRIDGE_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/d2xx.h"

// The description the bridge's EEPROM gives channel A; the program opens nothing else.
extern const char kBridgeDescription[];

struct BridgeEntry {
    // As --serial takes it: the EEPROM's serial, without the channel letter. Empty when the
    // listing does not tell it: FTDI's library lists a device that another process holds with
    // the "opened" flag and empty strings.
    std::string serial;
    uint32_t location;    // the provider's location word (see platform/d2xx.h)
    bool busy;            // open in some process
    std::string product;  // the description without its channel letter (other bridges only)
};

enum class BridgeListResult : uint8_t {
    Listed,
    NotAvailable,  // the provider has no listing calls (a line saying so is out)
    Failed,        // a listing call failed (a line naming it is out)
};

// The attached bridges with the headstage's description, in the provider's order, and the
// FT2232H entries that a busy device leaves without strings (they may be headstage bridges).
// `others`, when given, receives the FT2232H bridges with any other description, one entry per
// chip (a factory-fresh bridge has FTDI's default product string). Prints its own line on
// standard error when it cannot list, unless `quiet`.
BridgeListResult Link_ListBridges(std::vector<BridgeEntry>* bridges,
                                  std::vector<BridgeEntry>* others = nullptr, bool quiet = false);

// When `bridges` (a listing's result) holds no headstage bridge and `others` is not empty: the
// added line naming them and where the README tells how to set up a bridge's EEPROM.
void Link_ExplainOtherBridges(const std::vector<BridgeEntry>& bridges,
                              const std::vector<BridgeEntry>& others);
// After an open by description found no bridge: lists, where the provider can, and explains as
// above.
void Link_ExplainNoBridgeFound();

// "1-2.3" (bus, then the port path) for a location word; "-" when it tells none.
std::string Link_LocationText(uint32_t location);
// The location as --list shows it: as above when the provider is one of ours, which pack the
// word as platform/d2xx.h says; the raw word in hex ("0x00002131") from any other (FTDI's own
// library packs it its own way); "-" for 0, which tells none.
std::string Link_ListedLocationText(uint32_t location);

// Link_Open opens the bridge with this serial number (and the headstage's description)
// instead of the first one with the description; null or empty: by description, as always.
void Link_SelectSerial(const char* serial);
const std::string& Link_SelectedSerial();
// Link_Open's FT_OpenEx for the selected serial: listed first where the provider can, so a
// serial that is not attached is named without touching any bridge.
FT_STATUS Link_OpenSelected(FT_HANDLE* handle);
// After a failed Link_OpenSelected: the added line on standard error saying why.
void Link_ExplainSelectedOpenFailure();

#endif  // HSFLASH_LINK_BRIDGE_LIST_H
