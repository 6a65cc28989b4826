// SPDX-License-Identifier: MIT
// A campaign scenario: a flash part, what the flash held before, a bit file, a command line and
// one or two faults for the emulated headstage, all drawn from a seed; and the judgement of one
// run of hsflash-emu against the invariants every run must keep.
#ifndef HSFLASH_TESTS_CAMPAIGN_SCENARIO_H
#define HSFLASH_TESTS_CAMPAIGN_SCENARIO_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/flash_chip.h"

namespace campaign {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 65536;

// What the flash held before the run.
enum class Prior {
    Erased,       // no image file: a new, erased chip
    RawDump,      // a file of exactly the chip's size: contents with factory registers
    Written,      // contents and protection registers drawn at random, in the emulator's format
    PreviousRun,  // whatever an earlier fault-free run of the program left
};

// A stop from outside at a random moment of the run: Ctrl-C, a hang-up, or a reader of standard
// output that goes away (`| head`).
enum class Stop { None, Interrupt, HangUp, ClosedOutput };

// How the bit file is named and what it is.
enum class BitFileKind { Regular, Missing, Directory, DevNull };

// One scripted fault, kept apart from its HSFLASH_EMU text so that its firing can be judged.
struct Fault {
    enum class Kind {
        NoReply,
        ShortReply,
        WriteFails,
        ReadFails,
        LostReply,
        PartialWrite,  // only the first J bytes of write K reach the headstage
        Flip,
        StuckBusyErase,
        StuckBusyProgram,
        WelNeverSets,
        EarWriteLost,
        BusyTimes,  // busy time settings: counted as faults, they shift every wait
        Handshake,
        BridgeOpen,
        BridgeSyncMode,
        BridgeConfig,
        BridgeCommandWrite,
    };
    Kind kind = Kind::NoReply;
    uint32_t transfer = 0;  // transfer faults: K
    uint32_t count = 0;     // noreply/lostreply: M; shortreply, partialwrite: J
    uint32_t address = 0;   // flip
    std::string item;       // the HSFLASH_EMU item(s), e.g. "fault=writefail:7"
};

struct Options {
    uint64_t seed = 1;
    uint32_t max_image = 4u << 20;  // the largest bit file drawn
    bool usage_cases = true;        // malformed command lines, expected to end in status 2
    bool lost_reply = true;         // the emulator's lost-reply fault is available
    std::vector<std::string> extra_busy_items;  // further busy time settings to draw from
    bool stops = true;         // signals and a closed standard output in a share of scenarios
    bool bad_settings = true;  // HSFLASH_EMU items the emulator must refuse, likewise
};

struct Scenario {
    uint64_t index = 0;
    const emu::PartInfo* part = nullptr;
    Prior prior = Prior::Erased;
    uint64_t prior_seed = 0;
    // PreviousRun: the earlier run's bit file seed, size and page offset text (none: default).
    uint64_t previous_seed = 0;
    uint32_t previous_size = 0;
    std::optional<std::string> previous_offset;
    bool same_design = false;  // the bit file is the earlier run's, at the same offset

    BitFileKind bit_kind = BitFileKind::Regular;
    uint32_t image_size = 0;
    uint64_t image_seed = 0;
    int image_fill = -1;  // -1: random bytes; else every byte this value
    // The arguments after the program name; "{bit}" stands for the bit file's path.
    std::vector<std::string> args;
    // The page the image goes to as the program reads the command line (nullopt: default).
    std::optional<int64_t> page;
    bool usage_error = false;  // the command line is malformed: status 2, nothing touched

    std::vector<Fault> faults;
    bool silent_for_ever = false;  // a fault leaves the headstage without replies for good

    Stop stop = Stop::None;
    uint32_t stop_after_us = 0;     // Interrupt, HangUp: after the first byte of output
    uint32_t stop_after_bytes = 0;  // ClosedOutput: the bytes of output read before it closes
    // An item that contradicts the device (a repeated key, a flag that is not 0/1, a flip
    // outside the chip): the emulator refuses the open. Empty: none.
    std::string bad_setting;

    // The HSFLASH_EMU text, given the image file's path.
    std::string emu_text(const std::string& image_path) const;
    // One line: part, prior, bit file, command line and faults.
    std::string describe() const;
};

Scenario make_scenario(const Options& options, uint64_t index);

// The bit file's bytes.
Bytes image_bytes(const Scenario& s);
Bytes previous_image_bytes(const Scenario& s);
// The image file written before the run for the priors that need one (empty for Erased and
// PreviousRun).
Bytes prior_file(const Scenario& s);

// The flash as an image file shows it.
struct FlashState {
    bool readable = true;  // false: the file is not an image of this part
    Bytes memory;
    uint8_t status = 0;    // non-volatile status bits
    uint8_t function = 0;  // ISSI function register
};
// From the image file's bytes (nullopt: no file, an erased chip with factory registers).
FlashState flash_state(const emu::PartInfo& part, std::optional<Bytes> file);

// The byte ranges [first, end) a run that writes `size` bytes at `page` may change: the 64 KiB
// sectors whose first page the image covers (erased whole), and the image's own pages, the
// closing page's padding included (programmed in a sector that is not erased when the image
// starts inside one). Nothing when the image does not fit.
std::vector<std::pair<uint64_t, uint64_t>> changeable_ranges(int64_t page, uint32_t size,
                                                             uint64_t chip_bytes);

struct RunOutcome {
    bool out_closed = false;  // standard output was cut off by its reader
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct Judgement {
    std::vector<std::string> violations;
    bool silent_hang = false;  // ran into the time limit retrying a headstage that never answers
    uint32_t faults_fired = 0;
};

// Judges one run: `image` is the bit file, `page` the page offset it was written at (nullopt:
// the default for the part), `faults` the scripted faults (empty: a fault-free run).
// `refused`: the bit file or the settings must be refused before the device is touched; `stop`:
// the signal a run may end with (128 + its number), or a standard output cut off early.
Judgement judge(const emu::PartInfo& part, const Bytes& image, std::optional<int64_t> page,
                bool usage_error, bool refused, const std::vector<Fault>& faults,
                bool silent_for_ever, const FlashState& before, const FlashState& after,
                const RunOutcome& run, Stop stop = Stop::None);

// The signal a stop sends (0: none).
int stop_signal(Stop stop);

// The page the program uses when no offset is given.
int64_t default_page(const emu::PartInfo& part);

}  // namespace campaign

#endif  // HSFLASH_TESTS_CAMPAIGN_SCENARIO_H
