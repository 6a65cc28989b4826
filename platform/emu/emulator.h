// SPDX-License-Identifier: MIT
// The emulated headstages behind the D2XX seam: one or more FT2232H bridges, each with a
// headstage and a flash part, configured from tests through this API or, for the hsflash-emu
// executable, from HSFLASH_EMU. Tests link the provider statically and read the trace, the clock
// and the chip from here. Every bridge has its own clock, chip, trace and faults; the accessors
// below speak of the selected bridge, which is the first one after configure() and the one a
// D2XX call last addressed by its handle or opened.
#ifndef HSFLASH_PLATFORM_EMU_EMULATOR_H
#define HSFLASH_PLATFORM_EMU_EMULATOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/emu/flash_chip.h"
#include "platform/emu/headstage.h"
#include "platform/emu/virtual_clock.h"

namespace emu {

// A scripted fault on the k-th FT_Write after the one that carried the programming command
// (1-based, each retry a write of its own).
struct TransferFault {
    enum class Kind {
        NoReply,     // writes k .. k+count-1 are lost: no reply, nothing reaches the chip
        ShortReply,  // write k runs, only `count` reply bytes reach the host
        WriteFails,  // FT_Write of write k returns FT_IO_ERROR, nothing is sent
        ReadFails,   // the first FT_Read after write k returns FT_IO_ERROR
        LostReply,   // writes k .. k+count-1 reach the chip and run; their replies are lost
        // Only the first `count` bytes of write k reach the headstage, reported written whole:
        // its parser is then mid-frame, and the bytes of later writes complete the frame.
        PartialWrite,
    };
    Kind kind;
    uint32_t transfer;
    uint32_t count = 1;
};

struct DeviceConfig {
    // Description of the bridge; nullopt: not attached (nothing lists or opens it).
    std::optional<std::string> description = std::string("Morvalentics MCU A");
    // The serial number in the bridge's EEPROM. It is listed, and opened by, with the channel
    // letter of the description appended, as D2XX does ("HS000001A").
    std::string serial = "HS000001";
    std::string part = "IS25LP128";  // a catalogue name; ignored when custom_jedec is set
    std::optional<std::array<uint8_t, 3>> custom_jedec;
    uint32_t custom_size = 1u << 20;
    double busy_scale = 1.0;
    bool busy_max = false;  // every busy time at its datasheet maximum instead of typical
    // Status and function register writes take this long (before busy_scale) on the parts
    // whose register bits are non-volatile; nullopt: the part's own time.
    std::optional<Nanos> register_write_time;
    HeadstageConfig headstage;
    Nanos usb_byte_time = 25;  // FIFO speed: 40 MB/s
    std::string image_path;    // loaded at open, saved atomically at close; empty: none
    // While another process holds it, the listing shows it as FTDI's library shows such a
    // device: the flags (opened) and the type, with no serial number, description or location.
    bool busy_listed_blank = false;
    std::string trace_path;  // trace lines appended here; empty: none
    // Events kept in memory for trace() and its views: the newest ones when more are recorded.
    // In-process tests keep all by default; the provider configured from HSFLASH_EMU keeps none
    // (the trace file, when named, gets every line as it happens), so a run of any length
    // needs the same memory.
    size_t trace_keep = SIZE_MAX;

    // Bridge faults.
    bool fail_open = false;
    bool fail_sync_mode = false;
    std::string fail_config_call;  // "FT_SetUSBParameters", ..., "FT_Purge"; empty: none
    bool fail_command_write = false;
    uint32_t silent_polls = 0;  // queue-status polls that see nothing after the ready byte was sent
    std::vector<TransferFault> transfer_faults;
    uint32_t read_fail_during_wait = 0;  // handshake reads that fail before one succeeds

    ChipFaults chip_faults;
};

// Reads the HSFLASH_EMU text; on a bad key or value returns nullopt and puts a message naming
// it into *error. The text describes one bridge (parse_config; a text with more fails) or
// several (parse_bridges): the first `serial=` names the first bridge, every later one begins
// the next, whose items follow it.
std::optional<DeviceConfig> parse_config(std::string_view text, std::string* error);
std::optional<std::vector<DeviceConfig>> parse_bridges(std::string_view text, std::string* error);

struct TraceEvent {
    enum class Kind { Call, Spi, Sleep, Note };
    Kind kind;
    Nanos time;
    std::string name{};            // Call: the D2XX function; Note: the text
    std::vector<uint64_t> args{};  // Call: numeric arguments after the handle, in order
    std::string text{};            // Call: FT_OpenEx description
    uint32_t status = 0;           // Call: what it returned
    std::vector<uint8_t> data{};  // Call: bytes written (FT_Write) or returned (FT_Read); Spi: MOSI
    std::vector<uint8_t> reply{};  // Spi: MISO
    uint32_t sleep_ms = 0;         // Sleep
};
// The line the trace file gets for one event.
std::string format_event(const TraceEvent& event);

// Replaces the device (fresh clock, fresh trace, chip at its power-up state with erased
// contents unless an image file is named). Until the first call the provider configures itself
// from HSFLASH_EMU at the first FT_OpenEx.
void configure(const DeviceConfig& config);
// Several bridges, in the order the listing shows them; each starts as configure() starts one.
// Both forget the program's files told before (a new run in the same process).
void configure_bridges(const std::vector<DeviceConfig>& bridges);
// A file the program reads or writes in this run (Platform_ProgramFile): a bridge whose trace
// or image names it does not open, and its trace file is not written.
void add_program_file(const std::string& path);
const DeviceConfig& config();

size_t bridge_count();
void select_bridge(size_t index);
size_t selected_bridge();

// What the listing tells of bridge `index`.
struct BridgeListing {
    bool attached = false;
    std::string description;
    std::string serial;     // as listed: the EEPROM serial with the channel letter
    uint32_t location = 0;  // bus 1, port index + 1, packed as the seam describes
    bool open_here = false;
    bool open_elsewhere = false;     // another process holds its image
    bool busy_listed_blank = false;  // DeviceConfig::busy_listed_blank
};
BridgeListing bridge_listing(size_t index);

// The events kept (see DeviceConfig::trace_keep), oldest first.
const std::vector<TraceEvent>& trace();
void clear_trace();
std::vector<TraceEvent> calls();                 // Call events only
std::vector<SpiTransaction> spi_transactions();  // Spi events only
std::vector<uint32_t> sleeps();                  // the ms of every Platform_Sleep, in order

// Called for every event as it is recorded (after a Call has run); tests use it to look at
// the console at the moment of a transfer. Empty function: none.
void set_observer(std::function<void(const TraceEvent&)> observer);

VirtualClock& clock();
FlashChip& chip();
Headstage& headstage();
bool device_open();  // the selected bridge

// What the D2XX front end builds on; tests rarely need these.
//
// The HSFLASH_EMU text applied when configure() was never called (an unset variable gives the
// default device). False, with the message on standard error, when the text is bad.
bool configure_from_environment();
bool configured();
// Why the configured device cannot be opened (unknown part, trace file that cannot be
// opened); empty when it can.
const std::string& setup_error();
// Plugging in at FT_OpenEx: takes the image lock, loads the image (or starts erased), powers
// the chip up and resets the firmware. False with the reason in *error.
bool power_up(std::string* error);
// FT_Close: saves the image atomically and releases its lock. False with the reason in *error
// when the image could not be saved (the lock is released all the same).
bool power_down(std::string* error);
// Whether a recorded event goes anywhere: kept in memory, written to the trace file or shown
// to an observer. When not, callers may skip building events at all.
bool tracing();
// Appends an event to the selected bridge's trace (and trace file) and shows it to the
// observer.
void record(TraceEvent event);
void note(const std::string& text);
// One line of the emulator's own on standard error: "hsflash-emu: " and `text`, its control
// characters escaped.
void console_line(const std::string& text);

}  // namespace emu

#endif  // HSFLASH_PLATFORM_EMU_EMULATOR_H
