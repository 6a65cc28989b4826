// SPDX-License-Identifier: MIT
// --probe: the facts a first run on a new bridge depends on, read without changing the chip.
#include "app/probe.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/program_flash.h"
#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/link_state.h"
#include "link/seam_clock.h"
#include "link/stop_request.h"

namespace {

// Micron's flag status register (read only; its errors are cleared by another command, which
// the probe does not send).
constexpr uint8_t kReadFlagStatus = 0x70;  // Micron RFSR
constexpr uint8_t kFlagReady = 0x80;
constexpr uint8_t kFlagEraseSuspended = 0x40;
constexpr uint8_t kFlagEraseError = 0x20;
constexpr uint8_t kFlagProgramError = 0x10;
constexpr uint8_t kFlagVppError = 0x08;
constexpr uint8_t kFlagProgramSuspended = 0x04;
constexpr uint8_t kFlagProtectionError = 0x02;
constexpr uint8_t kFlagFourByteAddress = 0x01;

// ISSI function register, beside the bottom bit the programming uses.
constexpr uint8_t kFunctionProgramSuspended = 0x04;
constexpr uint8_t kFunctionEraseSuspended = 0x08;
constexpr uint8_t kFunctionRowLocks = 0xF0;

// Families whose protection the status register alone does not place (SST, Winbond): the bits
// that say some of it is protected.
constexpr uint8_t kSstBlockProtect = 0x3C;  // BP0..BP3

// A register read that counts only when its whole reply arrived.
bool readRegister(uint8_t opcode, uint8_t* value) {
    const uint32_t failuresBefore = g_link.TransferFailures;
    *value = Spi_ReadRegister(opcode, 0x00);
    return g_link.TransferFailures == failuresBefore;
}

void append(std::string* words, const char* word) {
    if (!words->empty())
        *words += "; ";
    *words += word;
}

std::string sizeText(uint64_t bytes) {
    char text[32];
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
        snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    } else {
        snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    }
    return text;
}

void printPart(const SupportedPart& part, const uint8_t (&id)[3]) {
    const uint64_t bytes = uint64_t{g_flash.PageSize} * g_flash.Pages;
    printf("part: %s, %s (JEDEC ID %02X %02X %02X; %u pages of %u bytes)\n", part.family,
           sizeText(bytes).c_str(), id[0], id[1], id[2], g_flash.Pages, g_flash.PageSize);
}

// Which part of the chip the block-protect bits cover, in words. On ISSI the side is the
// function register's bottom bit: `issiSide` 1 bottom, 0 top, -1 not read.
std::string protectionWords(uint8_t status, int issiSide) {
    char text[96];
    uint64_t first = 0;
    uint64_t end = 0;
    const FlashFamily& family = Spi_Family();
    // Where the bottom bit is in the function register, the status alone does not place the area.
    const bool sideInFunction = family.lower.bottomIn == BottomBitIn::Function;
    if (family.lower.mask != 0) {
        if (!Spi_ProtectedArea(status, &first, &end))
            return "nothing protected";
        // Spi_ProtectedArea places such an area at the bottom, where the programming puts it;
        // a chip whose bottom bit was never set protects the same size at the top.
        if (sideInFunction && issiSide == 0) {
            const uint64_t chip = uint64_t{g_flash.PageSize} * g_flash.Pages;
            const uint64_t size = end - first;
            first = chip - size;
            end = chip;
        }
        if (sideInFunction && issiSide < 0) {
            snprintf(text, sizeof text, "%llu bytes protected, at the bottom or the top",
                     static_cast<unsigned long long>(end - first));
            return text;
        }
        snprintf(text, sizeof text, "0x%06llx to 0x%06llx protected",
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1));
        return text;
    }
    if (family.sstPreamble) {
        if ((status & kSstBlockProtect) == 0)
            return "no block-protect bit set";
        // SST parts power up with every block protected; a run clears the bits first.
        snprintf(text, sizeof text, "block-protect bits 0x%02X set, which a run clears first",
                 status & kSstBlockProtect);
        return text;
    }
    if ((status & kStatusBlockProtect012) == 0)
        return "no block-protect bit set";
    // The write check refuses a chip with any of them set.
    snprintf(text, sizeof text, "block-protect bits 0x%02X set, so a run refuses to write",
             status & kStatusBlockProtect012);
    return text;
}

void printStatus(uint8_t status, int issiSide) {
    std::string words = protectionWords(status, issiSide);
    // Nothing has sent Write Enable, so a set latch is left over from something else.
    append(&words, (status & kStatusWriteEnabled) != 0
                       ? "write-enable latch set, although no Write Enable was sent"
                       : "write-enable latch clear");
    append(&words, (status & kStatusBusy) != 0 ? "busy" : "ready");
    printf("status register: 0x%02X (%s)\n", status, words.c_str());
}

void printFunctionRegister(uint8_t function) {
    std::string words = (function & kFunctionBottom) != 0
                            ? "block protection at the bottom"
                            : "block protection at the top; a good run sets the bottom bit, "
                              "which cannot be cleared again";
    if ((function & kFunctionProgramSuspended) != 0)
        append(&words, "a program is suspended");
    if ((function & kFunctionEraseSuspended) != 0)
        append(&words, "an erase is suspended");
    if ((function & kFunctionRowLocks) != 0)
        append(&words, "information rows locked");
    printf("function register: 0x%02X (%s)\n", function, words.c_str());
}

void printFlagStatus(uint8_t flags) {
    std::string words = (flags & kFlagReady) != 0 ? "ready" : "busy";
    const struct {
        uint8_t bit;
        const char* word;
    } kFlags[] = {
        {kFlagEraseError, "erase error"},
        {kFlagProgramError, "program error"},
        {kFlagVppError, "VPP error"},
        {kFlagProtectionError, "protection error"},
        {kFlagEraseSuspended, "an erase is suspended"},
        {kFlagProgramSuspended, "a program is suspended"},
        {kFlagFourByteAddress, "4-byte addresses"},
    };
    bool error = false;
    for (const auto& flag : kFlags) {
        if ((flags & flag.bit) != 0) {
            append(&words, flag.word);
            error = error || (flag.bit & (kFlagEraseError | kFlagProgramError | kFlagVppError |
                                          kFlagProtectionError)) != 0;
        }
    }
    if (!error)
        append(&words, "no error flag");
    printf("flag status register: 0x%02X (%s)\n", flags, words.c_str());
}

void printPlacement() {
    const uint32_t page = DefaultStartPage();
    const uint64_t room = RoomAtPage(page);
    const unsigned long long address = uint64_t{page} * g_flash.PageSize;
    if (room == 0) {
        printf(
            "default start: page %u (address 0x%06llx), the end of the chip: no image fits "
            "there, a run needs a page offset\n",
            page, address);
        return;
    }
    const char* reach = ReachableBytes() < uint64_t{g_flash.PageSize} * g_flash.Pages
                            ? " (the commands reach the first 16 MiB)"
                            : "";
    printf("default start: page %u (address 0x%06llx), %llu bytes fit there%s\n", page, address,
           static_cast<unsigned long long>(room), reach);
}

void printRoundTrip(uint64_t ns, uint32_t failuresBefore) {
    if (g_link.TransferFailures != failuresBefore) {
        puts("round trip: not measured (the frame did not come back whole)");
        return;
    }
    printf("round trip: %.3f ms for one frame of 2 bytes\n", static_cast<double>(ns) / 1e6);
}

// The same harmless batch that --fast sends before its first batch that changes the flash.
// It needs an idle chip: a busy one ignores the JEDEC read in it.
void printBatchCheck(bool idle) {
    if (!idle) {
        puts("several frames in one write: not checked (the chip is not known to be idle)");
        return;
    }
    if (Spi_BatchCheck(0)) {
        puts(
            "several frames in one write: yes (two status reads and a JEDEC read came back "
            "whole and right)");
        return;
    }
    printf("several frames in one write: no (%s)\n", Spi_BatchCheckFailure());
}

}  // namespace

uint8_t ProbeHeadstage() {
    // No Reset Enable here, unlike a run: alone it changes nothing, but then every frame of a
    // probe is a read, which is what the probe promises and a trace can show.
    uint8_t id[3] = {};
    Spi_ReadJedecId(id);
    SupportedPart part{};
    if (Stop_Requested() || !Spi_IdentifyId(id, 0, &part))
        return 0;
    printPart(part, id);

    // The status read is also the frame whose round trip is measured: the smallest exchange
    // a run makes, many times over.
    const uint32_t failuresBefore = g_link.TransferFailures;
    const uint64_t sent = Link_NowNs();
    const uint8_t status = Spi_ReadRegister(kReadStatus, 0x00);
    const uint64_t roundTrip = Link_NowNs() - sent;
    const bool statusArrived = g_link.TransferFailures == failuresBefore;

    uint8_t function = 0;
    const bool functionArrived = Spi_Family().lower.bottomIn == BottomBitIn::Function &&
                                 readRegister(kReadFunction, &function);
    const int issiSide = !functionArrived ? -1 : (function & kFunctionBottom) != 0 ? 1 : 0;

    if (statusArrived) {
        printStatus(status, issiSide);
    } else {
        puts("status register: not read (the transfer failed)");
    }
    if (Spi_Family().lower.bottomIn == BottomBitIn::Function) {
        if (functionArrived) {
            printFunctionRegister(function);
        } else {
            puts("function register: not read (the transfer failed)");
        }
    }
    if (Spi_Family().flagStatus) {
        uint8_t flags = 0;
        if (readRegister(kReadFlagStatus, &flags)) {
            printFlagStatus(flags);
        } else {
            puts("flag status register: not read (the transfer failed)");
        }
    }
    printPlacement();
    printRoundTrip(roundTrip, failuresBefore);
    printBatchCheck(statusArrived && (status & kStatusBusy) == 0);
    return Stop_Requested() ? 0 : 1;
}
