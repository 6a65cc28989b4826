// SPDX-License-Identifier: MIT
#include "app/help.h"

#include <cstddef>
#include <cstdio>

#include "app/command_line.h"
#include "flash/spi_flash.h"
#include "flash/spi_opcodes.h"
#include "hsflash/version.h"
#include "link/diagnostics.h"

namespace {

void printOptions() {
    size_t count = 0;
    const CommandLineOption* options = commandLineOptions(&count);
    puts("\nOptions:");
    for (size_t i = 0; i < count; ++i) {
        const CommandLineOption& option = options[i];
        if (option.help == nullptr)
            continue;
        char names[48];
        // A row without text of its own is another name for the row before it ("-h, --help").
        if (i + 1 < count && options[i + 1].help == nullptr) {
            snprintf(names, sizeof names, "%s, %s", option.name, options[i + 1].name);
        } else if (option.takesValue) {
            snprintf(names, sizeof names, "%s %s", option.name, option.valueName);
        } else {
            snprintf(names, sizeof names, "%s", option.name);
        }
        printf("  %-18s %s\n", names, option.help);
    }
    printf("  %-18s %s\n", "--", "the arguments after it are no options");
}

void printPart(const SupportedPart& part) {
    char type[16];
    if (part.memoryTypes[0] < 0) {
        snprintf(type, sizeof type, "any");
    } else if (part.memoryTypes[0] == part.memoryTypes[1]) {
        snprintf(type, sizeof type, "%02X", part.memoryTypes[0]);
    } else {
        snprintf(type, sizeof type, "%02X|%02X", part.memoryTypes[0], part.memoryTypes[1]);
    }
    const unsigned long long kib = part.bytes / 1024;
    char size[32];
    if (kib >= 1024) {
        snprintf(size, sizeof size, "%llu MiB", kib / 1024);
    } else {
        snprintf(size, sizeof size, "%llu KiB", kib);
    }
    printf("  %-20s %02X %-5s %02X   %s\n", part.family, part.manufacturer, type, part.capacity,
           size);
}

}  // namespace

void PrintHelp() {
    const char* name = Diag_ProgramName();
    printf(
        "\n%s writes an FPGA configuration image (a bit file) into the SPI flash of a headstage\n"
        "through its FT2232H USB bridge \"Morvalentics MCU A\", reads it back and compares.\n",
        name);
    puts(
        "\nArguments:\n"
        "  <bit file>         the image, written byte for byte as the file holds it\n"
        "  [page offset]      where it starts, in 256-byte flash pages (decimal digits only);\n"
        "                     without it page 2048 (0x080000) on chips of at most 2 MiB and\n"
        "                     page 16384 (0x400000) on larger ones");
    printOptions();
    puts(
        "\nA run loads the file, opens the bridge in synchronous FIFO mode, sends the headstage\n"
        "its programming command and waits for it, identifies the chip, checks that the image\n"
        "fits, erases the 64 KiB sectors under it, programs it, reads it back and compares, and\n"
        "on ISSI and Micron chips protects the lower 4 MiB of the flash (a run at page offset 0\n"
        "clears that protection first). On a terminal each phase shows a progress line; lines\n"
        "starting with the program's name on standard error give the numbers behind a failure\n"
        "and tell about long waits. Ctrl-C or SIGTERM ends the run after the transfer in flight\n"
        "and says what the flash holds; a second one ends it at once.");
    puts(
        "\nExit status:\n"
        "  0     the image is written and verified (and protected where the family is)\n"
        "        (--probe: the headstage answered and the chip was identified; --read: the\n"
        "        file is written; --verify-only: the flash holds the image; --all: every\n"
        "        bridge passed)\n"
        "  1     any failure: file, bridge, headstage, chip, fit, erase, program, verify,\n"
        "        protection\n"
        "  2     usage error: no bit file, an unknown option, a third argument, a page offset\n"
        "        that is not a decimal number\n"
        "  130   stopped by SIGINT (Ctrl-C); 143 stopped by SIGTERM");
    puts("\nSupported flash parts (JEDEC identification: manufacturer, memory type, capacity):");
    Spi_ListSupportedParts(printPart);
    puts(
        "\nEnvironment:\n"
        "  HSFLASH_EMU        hsflash-emu only: the emulated headstage, as key=value items\n"
        "                     separated by ';' (chip=W25Q16;image=/tmp/flash.img;...)");
    printf(
        "\nThe README tells more: README.md in the sources, %s/README.md\n"
        "once installed; also man %s.\n",
        HSFLASH_DOC_DIR, name);
}

void PrintVersion() {
    printf("%s %s\n", Diag_ProgramName(), HSFLASH_VERSION);
}
