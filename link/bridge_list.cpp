// SPDX-License-Identifier: MIT
#include "link/bridge_list.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

#include "link/diagnostics.h"
#include "link/seam_lookup.h"

const char kBridgeDescription[] = "Morvalentics MCU A";

namespace {

using CreateDeviceInfoListFn = FT_STATUS (*)(DWORD*);
using GetDeviceInfoDetailFn = FT_STATUS (*)(DWORD, DWORD*, DWORD*, DWORD*, DWORD*, void*, void*,
                                            FT_HANDLE*);

// D2XX lists channel A of a two-channel chip with this letter after the EEPROM's serial.
constexpr char kChannelLetter = 'A';
// The USB product string behind kBridgeDescription.
constexpr char kBridgeProduct[] = "Morvalentics MCU";
// The FT2232H's USB ids as the listing packs them, VID << 16 | PID.
constexpr DWORD kFt2232hId = 0x0403u << 16 | 0x6010u;

std::string g_selectedSerial;

// What the listing found before the selected open, for the line after a failure.
struct SelectedState {
    BridgeListResult listing = BridgeListResult::NotAvailable;
    std::vector<BridgeEntry> bridges;
    std::vector<BridgeEntry> others;
    bool attached = false;
    bool busy = false;
};
SelectedState g_selected;

const void* objectOf(const void* address) {
#ifdef _WIN32
    HMODULE module = nullptr;
    if (address == nullptr || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<LPCSTR>(address), &module))
        return nullptr;
    return module;
#else
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fbase;
#endif
}

// The listing calls count only when they come from the library that opens the bridges: with
// an older provider in LD_PRELOAD, the linked provider's listing would speak of other devices.
bool lookUpListing(CreateDeviceInfoListFn* create, GetDeviceInfoDetailFn* detail) {
    void* open = Seam_Lookup("FT_OpenEx");
    void* c = Seam_Lookup("FT_CreateDeviceInfoList");
    void* d = Seam_Lookup("FT_GetDeviceInfoDetail");
    if (open == nullptr || c == nullptr || d == nullptr)
        return false;
    const void* provider = objectOf(open);
    if (provider == nullptr || objectOf(c) != provider || objectOf(d) != provider)
        return false;
    *create = reinterpret_cast<CreateDeviceInfoListFn>(c);
    *detail = reinterpret_cast<GetDeviceInfoDetailFn>(d);
    return true;
}

std::string userSerial(const char* listed) {
    std::string serial = listed;
    if (!serial.empty() && serial.back() == kChannelLetter)
        serial.pop_back();
    return serial;
}

// "<description> A" -> "<description>"; a description without a channel letter as it is.
std::string withoutChannel(const std::string& description, char* letter) {
    const size_t n = description.size();
    *letter = '\0';
    if (n >= 3 && description[n - 2] == ' ' && description[n - 1] >= 'A' &&
        description[n - 1] <= 'D') {
        *letter = description[n - 1];
        return description.substr(0, n - 2);
    }
    return description;
}

bool isUnnamed(const BridgeEntry& b) {
    return b.serial.empty();
}

bool anyNamed(const std::vector<BridgeEntry>& bridges) {
    for (const BridgeEntry& b : bridges) {
        if (!isUnnamed(b))
            return true;
    }
    return false;
}

// The serial numbers listed, and how many busy entries the listing left without one.
std::string serialsText(const std::vector<BridgeEntry>& bridges) {
    std::string text;
    size_t unnamed = 0;
    for (const BridgeEntry& b : bridges) {
        if (isUnnamed(b)) {
            ++unnamed;
            continue;
        }
        if (!text.empty())
            text += ", ";
        text += b.serial;
    }
    if (unnamed > 0) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(unnamed) +
                " open in another process whose serial number the listing does not show";
    }
    return text.empty() ? "none" : text;
}

}  // namespace

BridgeListResult Link_ListBridges(std::vector<BridgeEntry>* bridges,
                                  std::vector<BridgeEntry>* others, bool quiet) {
    bridges->clear();
    if (others != nullptr)
        others->clear();
    CreateDeviceInfoListFn create = nullptr;
    GetDeviceInfoDetailFn detail = nullptr;
    if (!lookUpListing(&create, &detail)) {
        if (!quiet)
            Diag_Line(
                "listing the bridges is not available: the D2XX library in use has no "
                "FT_CreateDeviceInfoList and FT_GetDeviceInfoDetail");
        return BridgeListResult::NotAvailable;
    }
    DWORD count = 0;
    FT_STATUS status = create(&count);
    if (status != FT_OK) {
        if (!quiet)
            Diag_Line("can't list the bridges: FT_CreateDeviceInfoList returned %u",
                      static_cast<unsigned>(status));
        return BridgeListResult::Failed;
    }
    for (DWORD i = 0; i < count; ++i) {
        DWORD flags = 0, type = 0, id = 0, location = 0;
        char serial[FT_SERIAL_NUMBER_SIZE + 1] = {};
        char description[FT_DESCRIPTION_SIZE + 1] = {};
        FT_HANDLE handle = nullptr;
        status = detail(i, &flags, &type, &id, &location, serial, description, &handle);
        if (status != FT_OK) {
            if (!quiet)
                Diag_Line("can't list the bridges: FT_GetDeviceInfoDetail(%u) returned %u",
                          static_cast<unsigned>(i), static_cast<unsigned>(status));
            return BridgeListResult::Failed;
        }
        const bool busy = (flags & FT_FLAGS_OPENED) != 0;
        if (strcmp(description, kBridgeDescription) == 0) {
            bridges->push_back({userSerial(serial), location, busy, {}});
            continue;
        }
        const bool ft2232h = type == FT_DEVICE_2232H || id == kFt2232hId;
        if (!ft2232h)
            continue;
        // FTDI's library cannot read the strings of a device that another process holds: such
        // an entry may be a headstage bridge, so it stays in the list.
        if (busy && description[0] == '\0' && serial[0] == '\0') {
            bridges->push_back({"", location, true, {}});
            continue;
        }
        if (others == nullptr || description[0] == '\0')
            continue;
        char letter = '\0';
        BridgeEntry other{serial, location, busy, withoutChannel(description, &letter)};
        // Another channel of a headstage bridge: its EEPROM is set up already.
        if (other.product == kBridgeProduct)
            continue;
        if (letter != '\0' && !other.serial.empty() && other.serial.back() == letter)
            other.serial.pop_back();
        // Both channels of one chip are listed; it is one bridge.
        bool seen = false;
        for (const BridgeEntry& o : *others) {
            seen = seen || (o.product == other.product && o.serial == other.serial &&
                            o.location == other.location);
        }
        if (!seen)
            others->push_back(other);
    }
    return BridgeListResult::Listed;
}

void Link_ExplainOtherBridges(const std::vector<BridgeEntry>& bridges,
                              const std::vector<BridgeEntry>& others) {
    if (anyNamed(bridges) || others.empty())
        return;
    std::string seen;
    for (const BridgeEntry& o : others) {
        if (!seen.empty())
            seen += ", ";
        seen += "\"" + o.product + "\" ";
        seen += o.serial.empty() ? "without serial number" : "serial number " + o.serial;
    }
    Diag_Line(
        "no bridge \"%s\" was found, but FT2232H bridges (0403:6010) were: %s; a new bridge "
        "keeps FTDI's product string until its EEPROM is set up (README, Real hardware: The "
        "bridge's EEPROM)",
        kBridgeDescription, seen.c_str());
}

void Link_ExplainNoBridgeFound() {
    CreateDeviceInfoListFn create = nullptr;
    GetDeviceInfoDetailFn detail = nullptr;
    if (!lookUpListing(&create, &detail))
        return;
    std::vector<BridgeEntry> bridges;
    std::vector<BridgeEntry> others;
    // Quiet: a listing that fails here adds nothing to what the open has said.
    if (Link_ListBridges(&bridges, &others, true) == BridgeListResult::Listed)
        Link_ExplainOtherBridges(bridges, others);
}

std::string Link_LocationText(uint32_t location) {
    const unsigned bus = location >> 24;
    std::string ports;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned port = (location >> shift) & 0xF;
        if (port == 0)
            break;
        // Appended piece by piece: "." + std::to_string() makes GCC 12 at -O3 report an
        // overlapping copy inside libstdc++ that cannot happen.
        if (!ports.empty())
            ports += '.';
        ports += std::to_string(port);
    }
    if (bus == 0 && ports.empty())
        return "-";
    std::string text = std::to_string(bus);
    if (!ports.empty()) {
        text += '-';
        text += ports;
    }
    return text;
}

std::string Link_ListedLocationText(uint32_t location) {
    // Our providers bring the seam's sleep beside the D2XX calls; FTDI's library has none.
    static const bool ours = [] {
        void* open = Seam_Lookup("FT_OpenEx");
        void* sleep = Seam_Lookup("Platform_Sleep");
        return open != nullptr && sleep != nullptr && objectOf(open) == objectOf(sleep);
    }();
    if (ours || location == 0)
        return Link_LocationText(location);
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(location));
    return text;
}

void Link_SelectSerial(const char* serial) {
    g_selectedSerial = serial != nullptr ? serial : "";
    g_selected = {};
}

const std::string& Link_SelectedSerial() {
    return g_selectedSerial;
}

FT_STATUS Link_OpenSelected(FT_HANDLE* handle) {
    g_selected = {};
    // An unknown serial is told apart from a busy bridge before anything is opened; listing
    // touches no bridge. Without the listing calls the open itself has to tell.
    CreateDeviceInfoListFn create = nullptr;
    GetDeviceInfoDetailFn detail = nullptr;
    if (lookUpListing(&create, &detail)) {
        g_selected.listing = Link_ListBridges(&g_selected.bridges, &g_selected.others);
        if (g_selected.listing == BridgeListResult::Listed) {
            for (const BridgeEntry& b : g_selected.bridges) {
                if (!isUnnamed(b) && b.serial == g_selectedSerial) {
                    g_selected.attached = true;
                    g_selected.busy = b.busy;
                }
            }
            if (!g_selected.attached)
                return FT_DEVICE_NOT_FOUND;
        }
    }
    std::string listed = g_selectedSerial + kChannelLetter;
    return FT_OpenEx(listed.data(), FT_OPEN_BY_SERIAL_NUMBER, handle);
}

void Link_ExplainSelectedOpenFailure() {
    const char* serial = g_selectedSerial.c_str();
    switch (g_selected.listing) {
        case BridgeListResult::Listed:
            if (!g_selected.attached) {
                Diag_Line("no bridge \"%s\" with serial number %s is attached; attached: %s",
                          kBridgeDescription, serial, serialsText(g_selected.bridges).c_str());
                Link_ExplainOtherBridges(g_selected.bridges, g_selected.others);
            } else if (g_selected.busy) {
                Diag_Line("the bridge with serial number %s is open in another process", serial);
            } else {
                Diag_Line("the bridge with serial number %s is attached but could not be opened",
                          serial);
            }
            break;
        case BridgeListResult::NotAvailable:
            Diag_Line(
                "no bridge with serial number %s could be opened; which serial numbers "
                "are attached cannot be told without listing",
                serial);
            break;
        case BridgeListResult::Failed:
            Diag_Line("no bridge with serial number %s could be opened", serial);
            break;
    }
}
