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

std::string g_selectedSerial;

// What the listing found before the selected open, for the line after a failure.
struct SelectedState {
    BridgeListResult listing = BridgeListResult::NotAvailable;
    std::vector<BridgeEntry> bridges;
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

std::string serialsText(const std::vector<BridgeEntry>& bridges) {
    if (bridges.empty())
        return "none";
    std::string text;
    for (const BridgeEntry& b : bridges) {
        if (!text.empty())
            text += ", ";
        text += b.serial;
    }
    return text;
}

}  // namespace

BridgeListResult Link_ListBridges(std::vector<BridgeEntry>* bridges) {
    bridges->clear();
    CreateDeviceInfoListFn create = nullptr;
    GetDeviceInfoDetailFn detail = nullptr;
    if (!lookUpListing(&create, &detail)) {
        Diag_Line(
            "listing the bridges is not available: the D2XX library in use has no "
            "FT_CreateDeviceInfoList and FT_GetDeviceInfoDetail");
        return BridgeListResult::NotAvailable;
    }
    DWORD count = 0;
    FT_STATUS status = create(&count);
    if (status != FT_OK) {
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
            Diag_Line("can't list the bridges: FT_GetDeviceInfoDetail(%u) returned %u",
                      static_cast<unsigned>(i), static_cast<unsigned>(status));
            return BridgeListResult::Failed;
        }
        if (strcmp(description, kBridgeDescription) != 0)
            continue;
        bridges->push_back({userSerial(serial), location, (flags & FT_FLAGS_OPENED) != 0});
    }
    return BridgeListResult::Listed;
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
        g_selected.listing = Link_ListBridges(&g_selected.bridges);
        if (g_selected.listing == BridgeListResult::Listed) {
            for (const BridgeEntry& b : g_selected.bridges) {
                if (b.serial == g_selectedSerial) {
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
