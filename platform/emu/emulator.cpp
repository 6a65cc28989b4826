// SPDX-License-Identifier: MIT
// The emulated bridges of the process, each with its configuration, clock, chip, firmware and
// trace; its image file (image_file.cpp) is loaded at power-up and saved at power-down.
#include "platform/emu/emulator.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/emu/image_file.h"
#include "platform/emu/os_files.h"
#include "platform/printable_text.h"

namespace emu {
namespace {

// Stands in when the configured part is unknown, so chip() stays valid; the device then
// refuses to open.
constexpr uint8_t kPlaceholderJedec[3] = {0xFF, 0xFF, 0xFF};
constexpr uint32_t kPlaceholderSize = 64 * 1024;

struct Device {
    DeviceConfig config;
    VirtualClock clock;
    std::unique_ptr<FlashChip> chip;
    std::unique_ptr<Headstage> headstage;
    std::vector<TraceEvent> trace;
    std::string setup_error;
    bool open = false;
    int trace_fd = -1;
    int lock_fd = -1;
    std::string image_file;  // the image's path with its links followed, while open
    bool tracing = false;    // an event goes somewhere: kept, written or observed
};

void build(Device& d, const DeviceConfig& config);
void update_tracing(Device& d);

// Every bridge of the process, and the one the accessors speak of.
struct Bench {
    std::vector<std::unique_ptr<Device>> devices;
    size_t selected = 0;
    bool configured = false;
    std::function<void(const TraceEvent&)> observer;
    std::vector<std::string> program_files;  // the bit file and the like (add_program_file)
};

// Built on first use, never at load time, and never destroyed: a provider replaced through
// LD_PRELOAD must leave no trace, and nothing may run after main returns.
Bench& bench() {
    static Bench* b = nullptr;
    if (b == nullptr) {
        b = new Bench;
        b->devices.push_back(std::make_unique<Device>());
        build(*b->devices.front(), DeviceConfig{});
    }
    return *b;
}

// The selected device, kept from one selection to the next: every accessor of every call asks
// for it, dozens of times per round trip.
Device* g_current = nullptr;

void select_current(Bench& b) {
    g_current = b.devices[b.selected].get();
}

Device& dev() {
    if (g_current == nullptr)
        select_current(bench());
    return *g_current;
}

// Asked for every event and every chip-select cycle, so kept as a flag.
void update_tracing(Device& d) {
    d.tracing = d.config.trace_keep > 0 || d.trace_fd >= 0 || static_cast<bool>(bench().observer);
}

// Whether two paths name one file: the same file where both exist (links followed), else the
// same path once the folders and links that exist are resolved.
bool same_file(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        const bool same = fs::equivalent(a, b, ec);
        return !ec && same;
    }
    const fs::path resolved_a = fs::weakly_canonical(a, ec);
    if (ec)
        return a == b;
    const fs::path resolved_b = fs::weakly_canonical(b, ec);
    return ec ? a == b : resolved_a == resolved_b;
}

// The trace is appended to and the image replaced at the close: neither may be a file the run
// needs as it is. The reason, or empty.
std::string file_conflict(const DeviceConfig& config, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        if (!config.trace_path.empty() && same_file(config.trace_path, file))
            return "key 'trace' names '" + config.trace_path +
                   "', a file the program reads or writes: the trace would be written into it";
        if (!config.image_path.empty() && same_file(config.image_path, file))
            return "key 'image' names '" + config.image_path +
                   "', a file the program reads or writes: the image would be saved over it";
    }
    if (!config.trace_path.empty() && !config.image_path.empty() &&
        same_file(config.trace_path, config.image_path))
        return "keys 'trace' and 'image' name one file, '" + config.trace_path + "'";
    return "";
}

void release_lock(Device& d) {
    if (d.lock_fd >= 0) {
        ::close(d.lock_fd);  // closing drops the lock
        d.lock_fd = -1;
    }
}

void tear_down(Device& d) {
    release_lock(d);
    d.open = false;
    if (d.trace_fd >= 0) {
        ::close(d.trace_fd);
        d.trace_fd = -1;
    }
}

void build(Device& d, const DeviceConfig& config) {
    tear_down(d);
    d.headstage.reset();
    d.chip.reset();
    d.config = config;
    d.clock.reset();
    d.trace.clear();
    d.setup_error.clear();

    auto chip_note = [](const std::string& text) { note("chip: " + text); };
    if (config.custom_jedec) {
        d.chip = std::make_unique<FlashChip>(config.custom_jedec->data(), config.custom_size,
                                             d.clock, chip_note);
    } else if (const PartInfo* part = find_part(config.part)) {
        d.chip = std::make_unique<FlashChip>(*part, d.clock, chip_note);
    } else {
        d.setup_error = "unknown chip '" + config.part + "'";
        d.chip = std::make_unique<FlashChip>(kPlaceholderJedec, kPlaceholderSize, d.clock);
    }
    PartTimings timings = config.busy_max ? d.chip->part().timings_max : d.chip->part().timings;
    if (config.register_write_time) {
        // Parts with volatile status bits (SST) have no timed register write to set.
        if (timings.status_write != 0)
            timings.status_write = *config.register_write_time;
        if (timings.function_write != 0)
            timings.function_write = *config.register_write_time;
    }
    d.chip->set_timings(timings);
    d.chip->set_busy_scale(config.busy_scale);
    d.chip->faults() = config.chip_faults;
    d.headstage = std::make_unique<Headstage>(
        *d.chip, d.clock, config.headstage,
        [](const SpiTransaction& t) {
            record(
                {.kind = TraceEvent::Kind::Spi, .time = t.time, .data = t.mosi, .reply = t.miso});
        },
        [](const std::string& text) { note(text); });
    d.headstage->set_spi_wanted(&d.tracing);

    if (d.setup_error.empty())
        d.setup_error = file_conflict(config, bench().program_files);
    if (!config.trace_path.empty() && d.setup_error.empty()) {
        d.trace_fd = ::open(config.trace_path.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_CLOEXEC, 0644);
        if (d.trace_fd < 0 && d.setup_error.empty()) {
            d.setup_error =
                "cannot open trace file '" + config.trace_path + "': " + std::strerror(errno);
        }
    }
    update_tracing(d);
}
}  // namespace

// Builds the bridges, keeping the program's files.
static void apply_bridges(const std::vector<DeviceConfig>& bridges) {
    Bench& b = bench();
    for (auto& d : b.devices)
        tear_down(*d);
    b.devices.clear();
    b.selected = 0;
    for (const DeviceConfig& config : bridges) {
        b.devices.push_back(std::make_unique<Device>());
        build(*b.devices.back(), config);
    }
    if (b.devices.empty()) {
        // No bridge at all is one that is not attached, so the accessors stay valid.
        DeviceConfig absent;
        absent.description.reset();
        b.devices.push_back(std::make_unique<Device>());
        build(*b.devices.back(), absent);
    }
    b.configured = true;
    select_current(b);
}

void configure(const DeviceConfig& config) {
    configure_bridges({config});
}

void configure_bridges(const std::vector<DeviceConfig>& bridges) {
    bench().program_files.clear();
    apply_bridges(bridges);
}

void add_program_file(const std::string& path) {
    Bench& b = bench();
    b.program_files.push_back(path);
    for (const std::unique_ptr<Device>& d : b.devices) {
        if (!d->setup_error.empty())
            continue;
        d->setup_error = file_conflict(d->config, {path});
        if (!d->setup_error.empty() && d->trace_fd >= 0) {
            ::close(d->trace_fd);
            d->trace_fd = -1;
            update_tracing(*d);
        }
    }
}

const DeviceConfig& config() {
    return dev().config;
}

bool configured() {
    return bench().configured;
}

size_t bridge_count() {
    return bench().devices.size();
}

void select_bridge(size_t index) {
    Bench& b = bench();
    if (index < b.devices.size()) {
        b.selected = index;
        select_current(b);
    }
}

size_t selected_bridge() {
    return bench().selected;
}

BridgeListing bridge_listing(size_t index) {
    BridgeListing out;
    Bench& b = bench();
    if (index >= b.devices.size())
        return out;
    const Device& d = *b.devices[index];
    if (!d.config.description)
        return out;
    out.attached = true;
    out.description = *d.config.description;
    out.serial = d.config.serial;
    // D2XX appends the channel letter of the description to the serial number.
    const std::string& desc = out.description;
    if (desc.size() >= 2 && desc[desc.size() - 2] == ' ' && desc.back() >= 'A' &&
        desc.back() <= 'D') {
        out.serial += desc.back();
    }
    constexpr uint32_t kBus = 1;
    out.location = kBus << 24 | static_cast<uint32_t>((index + 1) & 0xF) << 20;
    out.open_here = d.open;
    out.open_elsewhere = !d.open && !d.config.image_path.empty() &&
                         image_in_use_elsewhere(resolve_image_path(d.config.image_path));
    out.busy_listed_blank = d.config.busy_listed_blank;
    return out;
}

bool configure_from_environment() {
    const char* text = std::getenv("HSFLASH_EMU");
    if (text == nullptr) {
        DeviceConfig plain;
        plain.trace_keep = 0;
        apply_bridges({plain});
        return true;
    }
    // A text already refused is refused again without a second line: the open and the listing
    // after it both ask.
    static std::string refused;
    if (!refused.empty() && refused == text)
        return false;
    std::string error;
    std::optional<std::vector<DeviceConfig>> parsed = parse_bridges(text, &error);
    if (!parsed) {
        console_line("HSFLASH_EMU: " + error);
        refused = text;
        return false;
    }
    refused.clear();
    // Nothing in this process reads the events back: the trace file has them.
    for (DeviceConfig& c : *parsed)
        c.trace_keep = 0;
    // The program has told its files before this first open.
    apply_bridges(*parsed);
    return true;
}

const std::string& setup_error() {
    return dev().setup_error;
}

bool power_up(std::string* error) {
    Device& d = dev();
    if (!d.setup_error.empty()) {
        *error = d.setup_error;
        return false;
    }
    if (!d.config.image_path.empty()) {
        // Followed once, here: the lock, the load and the save at the close all name the target.
        d.image_file = resolve_image_path(d.config.image_path);
        if (!image_path_usable(d.image_file, error))
            return false;
        d.lock_fd = lock_image_file(d.image_file, error);
        if (d.lock_fd < 0)
            return false;
        if (!load_image(*d.chip, d.image_file, error)) {
            release_lock(d);
            return false;
        }
    }
    d.chip->power_cycle();
    d.headstage->reset();
    d.open = true;
    note("power up: " + part_label(*d.chip));
    return true;
}

bool power_down(std::string* error) {
    Device& d = dev();
    bool ok = true;
    if (d.open && !d.config.image_path.empty())
        ok = save_image(*d.chip, d.image_file, error);
    release_lock(d);
    d.open = false;
    return ok;
}

bool tracing() {
    return dev().tracing;
}

void record(TraceEvent event) {
    Device& d = dev();
    const size_t keep = d.config.trace_keep;
    if (keep > 0) {
        // A bounded trace drops its older half at once, so each event costs the same.
        if (keep <= SIZE_MAX / 2 && d.trace.size() >= 2 * keep - 1)
            d.trace.erase(d.trace.begin(), d.trace.end() - static_cast<std::ptrdiff_t>(keep - 1));
        d.trace.push_back(std::move(event));
    }
    const TraceEvent& e = keep > 0 ? d.trace.back() : event;
    if (d.trace_fd >= 0) {
        std::string line = format_event(e) + "\n";
        write_all(d.trace_fd, reinterpret_cast<const uint8_t*>(line.data()), line.size());
    }
    if (bench().observer)
        bench().observer(e);
}

void note(const std::string& text) {
    record({.kind = TraceEvent::Kind::Note, .time = dev().clock.now(), .name = text});
}

void console_line(const std::string& text) {
    std::fprintf(stderr, "hsflash-emu: %s\n", printable_text(text).c_str());
}

const std::vector<TraceEvent>& trace() {
    Device& d = dev();
    const size_t keep = d.config.trace_keep;
    if (d.trace.size() > keep)
        d.trace.erase(d.trace.begin(), d.trace.end() - static_cast<std::ptrdiff_t>(keep));
    return d.trace;
}

void clear_trace() {
    dev().trace.clear();
}

std::vector<TraceEvent> calls() {
    std::vector<TraceEvent> out;
    for (const TraceEvent& e : trace()) {
        if (e.kind == TraceEvent::Kind::Call)
            out.push_back(e);
    }
    return out;
}

std::vector<SpiTransaction> spi_transactions() {
    std::vector<SpiTransaction> out;
    for (const TraceEvent& e : trace()) {
        if (e.kind == TraceEvent::Kind::Spi)
            out.push_back({e.time, e.data, e.reply});
    }
    return out;
}

std::vector<uint32_t> sleeps() {
    std::vector<uint32_t> out;
    for (const TraceEvent& e : trace()) {
        if (e.kind == TraceEvent::Kind::Sleep)
            out.push_back(e.sleep_ms);
    }
    return out;
}

void set_observer(std::function<void(const TraceEvent&)> observer) {
    bench().observer = std::move(observer);
    for (const std::unique_ptr<Device>& d : bench().devices)
        update_tracing(*d);
}

VirtualClock& clock() {
    return dev().clock;
}
FlashChip& chip() {
    return *dev().chip;
}
Headstage& headstage() {
    return *dev().headstage;
}
bool device_open() {
    return dev().open;
}

}  // namespace emu
