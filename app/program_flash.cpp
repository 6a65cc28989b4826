// SPDX-License-Identifier: MIT
// The programming sequence: identify, place, fit, erase, program, verify, protect.
#include "app/program_flash.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "app/bit_image.h"
#include "flash/flash_descriptor.h"
#include "flash/kept_sectors.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "link/diagnostics.h"
#include "link/link_state.h"
#include "link/spi_batch.h"
#include "link/stop_request.h"

FlashPhase g_flashPhase = FlashPhase::Untouched;

namespace {

// Default start pages: small chips keep their lower 512 KiB, larger ones their lower 4 MiB.
constexpr uint64_t kSmallChipLimit = 2 * 1024 * 1024;
constexpr int64_t kSmallChipStartPage = 2048;
constexpr int64_t kLargeChipStartPage = 16384;

struct PageOffset {
    int64_t value;
    bool inRange;  // within a signed 32-bit value
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Read like atoi (white space, a sign, digits up to the first other character; no digits read
// as 0), but a number outside the 32-bit range is flagged instead of overflowing.
PageOffset parsePageOffset(const char* text) {
    while (isSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > kLimit)
            magnitude = kLimit + 1;  // saturate: already out of range
    }
    const int64_t value = negative ? -magnitude : magnitude;
    return {value, value >= INT32_MIN && value <= INT32_MAX};
}

uint64_t chipBytes() {
    return uint64_t{g_flash.PageSize} * g_flash.Pages;
}

uint64_t reachableBytes() {
    return Spi_ReachableBytes();
}

bool fits(const PageOffset& offset, uint32_t length) {
    if (!offset.inRange || offset.value < 0)
        return false;
    const uint64_t end = static_cast<uint64_t>(offset.value) * g_flash.PageSize + length;
    return end <= reachableBytes();
}

// The numbers behind "does not fit", on one line: where the image was to go, how large chip
// and image are, and where it would fit. Five of the parts have their default start page at
// their end, so that every run without a page offset fails; that is said as such.
void explainFit(const PageOffset& offset, const char* offsetText, uint32_t length) {
    const uint64_t pageSize = g_flash.PageSize;
    const uint64_t reachable = reachableBytes();
    char chip[96];
    if (reachable < chipBytes()) {
        snprintf(chip, sizeof chip, "the chip holds %llu bytes, of which commands reach %llu",
                 static_cast<unsigned long long>(chipBytes()),
                 static_cast<unsigned long long>(reachable));
    } else {
        snprintf(chip, sizeof chip, "the chip holds %llu bytes",
                 static_cast<unsigned long long>(reachable));
    }
    char room[96];
    if (length <= reachable) {
        snprintf(room, sizeof room, "it fits at page offsets 0 to %llu",
                 static_cast<unsigned long long>((reachable - length) / pageSize));
    } else {
        snprintf(room, sizeof room, "it fits at no page offset");
    }

    if (!offset.inRange || offset.value < 0) {
        Diag_Line("page offset '%s' is outside the flash; the image is %u bytes, %s; %s",
                  offsetText, length, chip, room);
        return;
    }
    const uint64_t start = static_cast<uint64_t>(offset.value) * pageSize;
    if (offsetText == nullptr && start >= reachable) {
        Diag_Line(
            "the default start page %lld (address 0x%06llx) is at the end of this chip, "
            "so a page offset must be given; the image is %u bytes, %s; %s",
            static_cast<long long>(offset.value), static_cast<unsigned long long>(start), length,
            chip, room);
        return;
    }
    Diag_Line("the image is %u bytes at address 0x%06llx (%s %lld); %s; %s", length,
              static_cast<unsigned long long>(start),
              offsetText == nullptr ? "default start page" : "page offset",
              static_cast<long long>(offset.value), chip, room);
}

// Erase and programming said "Ok" and still the flash differs: on ISSI and Micron the likely
// reason is block protection over the image, which makes the chip ignore both without a word.
// One status read, after the failure only.
void explainProtection(uint32_t startAddress, uint32_t size) {
    const uint8_t status = Spi_ReadRegister(kReadStatus, 0x00);
    uint64_t first = 0;
    uint64_t end = 0;
    if (!Spi_ProtectedArea(status, &first, &end))
        return;
    if (end <= startAddress || first >= uint64_t{startAddress} + size)
        return;
    Diag_Line(
        "the flash from 0x%06llx to 0x%06llx is write-protected (status register 0x%02X), "
        "so erasing and programming left it unchanged; a run at page offset 0 clears the "
        "protection first, but every good run sets it again, so an image in this area can only "
        "start at page offset 0",
        static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1), status);
}

// Identification, ready check, start page and fit check: what every run does before it erases.
// 1 with the start page in *startPage; 0 when the run ends here (its reason printed).
uint8_t placeImage(const char* offsetText, uint32_t* startPage) {
    if (Stop_Requested() || !Spi_Identify(1))
        return 0;
    if (Stop_Requested() || !Spi_Check(1))
        return 0;
    if (Stop_Requested())
        return 0;

    PageOffset offset{};
    if (offsetText == nullptr) {
        offset.value = DefaultStartPage();
        offset.inRange = true;
    } else {
        offset = parsePageOffset(offsetText);
    }
    if (!fits(offset, g_bitImage.length)) {
        puts("Bit file does not fit into Flash memory.");
        explainFit(offset, offsetText, g_bitImage.length);
        return 0;
    }
    *startPage = static_cast<uint32_t>(offset.value);
    return 1;
}

}  // namespace

uint32_t DefaultStartPage() {
    return static_cast<uint32_t>(chipBytes() <= kSmallChipLimit ? kSmallChipStartPage
                                                                : kLargeChipStartPage);
}

uint64_t RoomAtPage(uint32_t startPage) {
    const uint64_t start = uint64_t{startPage} * g_flash.PageSize;
    const uint64_t reachable = reachableBytes();
    return start < reachable ? reachable - start : 0;
}

uint64_t ReachableBytes() {
    return reachableBytes();
}

uint8_t ConfirmFastBatches() {
    if (!g_fastMode || Spi_BatchCheck(0))
        return 1;
    Diag_Line("this headstage does not take batched frames (%s); going on without --fast",
              Spi_BatchCheckFailure());
    return Link_LeaveFastMode() != 0;
}

namespace {

uint8_t programFlash(const char* offsetText) {
    g_flashPhase = FlashPhase::Untouched;
    Spi_SendOpcode(kResetEnable);
    uint32_t startPage = 0;
    if (!placeImage(offsetText, &startPage))
        return 0;

    // An erase of a sector that is still protected would be ignored: stop before it.
    if (startPage == 0 && Spi_Family().unprotectsForPageZero) {
        g_flashPhase = FlashPhase::Unprotecting;
        if (!Spi_UnprotectLower() || Stop_Requested())
            return 0;
    }
    printf("\nWriting bitfile to flash address 0x%.6x.\n", startPage * g_flash.PageSize);

    const uint8_t* data = g_bitImage.buffer;
    const uint32_t size = g_bitImage.length;
    if (!ConfirmFastBatches())
        return 0;
    // --fast reads each sector before erasing it and leaves one that already holds the image.
    // The word-program stream runs through the whole image at once, so SST parts take the
    // whole run.
    Keep_Begin(g_fastMode && !Spi_Family().wordProgram, data, size, startPage);
    // The plan points into this run's image: it ends with the sequence.
    struct PlanEnd {
        ~PlanEnd() { Keep_Begin(false, nullptr, 0, 0); }
    } planEnd;
    g_flashPhase = FlashPhase::Erasing;
    if (!Spi_PartialErase(size, startPage, 1))
        return 0;
    g_flashPhase = FlashPhase::Programming;
    if (!Spi_Write(data, size, startPage, 1))
        return 0;
    g_flashPhase = FlashPhase::Verifying;
    if (!Spi_Verify(data, size, startPage, 1)) {
        if (Spi_Family().lower.mask != 0 && !Stop_Requested())
            explainProtection(startPage * g_flash.PageSize, size);
        return 0;
    }
    g_flashPhase = FlashPhase::Protecting;
    const uint8_t protectedOk = Spi_ProtectLower();
    if (Stop_Requested())
        return 0;
    if (!protectedOk)
        return 0;
    g_flashPhase = FlashPhase::Done;
    if (g_keptSectors.count > 0) {
        Diag_Line("%u of %zu sectors under the image already held it and were left as they were",
                  g_keptSectors.count, g_keptSectors.kept.size());
    }
    return 1;
}

uint8_t verifyFlash(const char* offsetText) {
    // No Reset Enable here: alone it changes nothing, but it arms a reset, and a mode that
    // promises not to touch the chip sends reads only.
    g_flashPhase = FlashPhase::VerifyingOnly;
    uint32_t startPage = 0;
    if (!placeImage(offsetText, &startPage))
        return 0;
    printf("\nVerifying bitfile at flash address 0x%.6x.\n", startPage * g_flash.PageSize);
    if (!ConfirmFastBatches())
        return 0;
    return Spi_Verify(g_bitImage.buffer, g_bitImage.length, startPage, 1);
}

}  // namespace

// Whatever the outcome, the chip is left addressing its lower 16 MiB, as at power-up, so that a
// later run and the FPGA's own configuration read from 0.
uint8_t ProgramFlash(const char* offsetText) {
    const uint8_t ok = programFlash(offsetText);
    return Spi_LeaveUpperSegment() ? ok : 0;
}

uint8_t VerifyFlash(const char* offsetText) {
    const uint8_t ok = verifyFlash(offsetText);
    return Spi_LeaveUpperSegment() ? ok : 0;
}
