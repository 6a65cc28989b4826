// SPDX-License-Identifier: MIT
#include "tests/campaign/scenario.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>

namespace campaign {
namespace {

// The 16 MiB that 24-bit addresses reach; the N25Q256 goes beyond through its extended address
// register.
constexpr uint64_t kSegmentSize = 16u << 20;
constexpr uint32_t kSmallChip = 2u << 20;
constexpr int64_t kSmallChipDefaultPage = 2048;
constexpr int64_t kLargeChipDefaultPage = 16384;
// noreply/lostreply with this count: the headstage never answers again within any run.
constexpr uint32_t kForEver = 1000000000;

// Image file trailer (see the README's image file section).
constexpr char kMagic[8] = {'H', 'S', 'E', 'M', 'U', 'I', 'M', 'G'};
constexpr size_t kTrailer = 24;
constexpr size_t kTrailerStatus = 16;
constexpr size_t kTrailerFunction = 17;

// Lower-region protection as the program sets it.
constexpr uint8_t kMicronProtectMask = 0x7C;
constexpr uint8_t kMicronLowerProtected = 0x3C;
constexpr uint8_t kIssiProtectMask = 0x3C;
constexpr uint8_t kIssiLowerProtected = 0x1C;
constexpr uint8_t kIssiBottom = 0x02;

class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {  // splitmix64
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    uint64_t range(uint64_t lo, uint64_t hi) { return hi <= lo ? lo : lo + next() % (hi - lo + 1); }
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
    template <typename T>
    const T& pick(std::span<const T> items) {
        return items[range(0, items.size() - 1)];
    }

  private:
    uint64_t state_;
};

uint64_t mix(uint64_t a, uint64_t b) {
    Rng r(a ^ (b * 0xD1B54A32D192ED03ull));
    return r.next();
}

uint64_t chip_bytes(const emu::PartInfo& part) {
    return part.size_bytes;
}

uint64_t reachable_bytes(const emu::PartInfo& part) {
    return chip_bytes(part);
}

bool has_upper_segment(const emu::PartInfo& part) {
    return chip_bytes(part) > kSegmentSize;
}

uint32_t pages_of(uint32_t size) {
    return (size + kPageSize - 1) / kPageSize;
}

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

void fill_random(Bytes& bytes, size_t from, size_t to, uint64_t seed) {
    Rng r(seed);
    for (size_t i = from; i < to; i += 8) {
        uint64_t v = r.next();
        for (size_t k = 0; k < 8 && i + k < to; ++k)
            bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
}

uint32_t draw_size(Rng& r, const Options& o) {
    static constexpr uint32_t kBoundaries[] = {2,     3,     4,      255,    256,    257,   511,
                                               512,   513,   4095,   4096,   4097,   65535, 65536,
                                               65537, 65792, 131071, 131072, 131073, 196608};
    uint32_t size = 0;
    const uint64_t roll = r.range(0, 99);
    if (roll < 4) {
        size = 0;
    } else if (roll < 9) {
        size = 1;
    } else if (roll < 45) {
        size = static_cast<uint32_t>(r.range(2, 2048));
    } else if (roll < 65) {
        size = r.pick(std::span<const uint32_t>(kBoundaries));
    } else if (roll < 93) {
        size = static_cast<uint32_t>(r.range(2, 300000));
    } else {
        size = static_cast<uint32_t>(r.range(300000, o.max_image));
    }
    return std::min(size, o.max_image);
}

// The page offset: default, 0, anywhere, a sector start, the last page that fits, or one that
// does not fit.
std::optional<int64_t> draw_page(Rng& r, const emu::PartInfo& part, uint32_t size) {
    // The image may end at the flash's last byte: the last start page is the one whose byte
    // address plus the size reaches the end exactly or falls short of it.
    const int64_t last_start = static_cast<int64_t>(
        (reachable_bytes(part) >= size ? reachable_bytes(part) - size : 0) / kPageSize);
    // On the 32 MiB part, often across the 16 MiB line, where the segment switches.
    if (has_upper_segment(part) && size > kPageSize && r.chance(0.4)) {
        const uint64_t line_page = kSegmentSize / kPageSize;
        return static_cast<int64_t>(line_page - r.range(1, pages_of(size) - 1));
    }
    const uint64_t roll = r.range(0, 99);
    if (roll < 25)
        return std::nullopt;
    if (roll < 45)
        return 0;
    if (roll < 65)
        return static_cast<int64_t>(
            r.range(0, static_cast<uint64_t>(std::max<int64_t>(last_start, 0))));
    if (roll < 78) {
        const int64_t sectors = static_cast<int64_t>(reachable_bytes(part) / kSectorSize);
        return static_cast<int64_t>(r.range(0, static_cast<uint64_t>(sectors - 1))) *
               (kSectorSize / kPageSize);
    }
    if (roll < 93)
        return std::max<int64_t>(last_start, 0);
    return last_start + static_cast<int64_t>(r.range(1, 3));
}

// How many transfers a run makes, roughly, by phase: a fault number aimed at each phase.
struct Phases {
    uint32_t program_start;
    uint32_t total;
    // On an image across the 16 MiB line: about where the erase and the programming switch the
    // segment (0: no switch).
    uint32_t erase_switch = 0;
    uint32_t program_switch = 0;
};

Phases estimate_phases(const Scenario& s, int64_t page) {
    const bool sst = s.part->family == emu::Family::Sst;
    const uint32_t pages = pages_of(s.image_size);
    const int64_t line_page = static_cast<int64_t>(kSegmentSize / kPageSize);
    uint32_t sectors = 0;
    uint32_t sectors_below = 0;
    for (int64_t p = page; p < page + pages; ++p) {
        if (p % (kSectorSize / kPageSize) == 0) {
            ++sectors;
            sectors_below += p < line_page ? 1 : 0;
        }
    }
    const uint32_t erase_start = 3 + (page == 0 ? 3 : 0) + (sst ? 4 : 0);
    uint32_t at = erase_start + 4 * sectors;
    const uint32_t program_start = at;
    at += sst ? 8 + pages : 3 * pages;
    at += pages + 8;
    Phases ph{program_start, at};
    if (page < line_page && page + pages > line_page) {
        ph.erase_switch = erase_start + 4 * sectors_below;
        ph.program_switch = program_start + 3 * static_cast<uint32_t>(line_page - page);
    }
    return ph;
}

uint32_t draw_transfer(Rng& r, const Phases& ph) {
    if (ph.erase_switch != 0 && r.chance(0.5)) {
        // The Write Enable, register write and read-back of a segment switch.
        const uint32_t at = r.chance(0.5) ? ph.erase_switch : ph.program_switch;
        return static_cast<uint32_t>(r.range(at > 2 ? at - 2 : 1, at + 4));
    }
    switch (r.range(0, 3)) {
        case 0:
            return static_cast<uint32_t>(r.range(1, 30));
        case 1:
            return static_cast<uint32_t>(
                r.range(ph.program_start > 3 ? ph.program_start - 3 : 1, ph.program_start + 12));
        case 2:
            return static_cast<uint32_t>(r.range(1, ph.total));
        default:
            return static_cast<uint32_t>(r.range(ph.total > 20 ? ph.total - 20 : 1, ph.total + 2));
    }
}

Fault draw_fault(Rng& r, const Options& o, const Scenario& s, int64_t page) {
    using K = Fault::Kind;
    const Phases ph = estimate_phases(s, page);
    const uint64_t roll = r.range(0, 99);
    Fault f;
    f.kind = K::NoReply;
    if (roll < 62) {
        f.transfer = draw_transfer(r, ph);
        const std::string k = std::to_string(f.transfer);
        std::vector<K> kinds = {K::NoReply, K::ShortReply, K::WriteFails, K::ReadFails};
        if (o.lost_reply)
            kinds.push_back(K::LostReply);
        kinds.push_back(K::PartialWrite);
        f.kind = kinds[r.range(0, kinds.size() - 1)];
        switch (f.kind) {
            case K::NoReply:
            case K::LostReply: {
                const uint64_t c = r.range(0, 99);
                f.count = c < 2 ? kForEver : c < 85 ? 1 : static_cast<uint32_t>(r.range(2, 5));
                f.item = std::string("fault=") +
                         (f.kind == K::NoReply ? "noreply:" : "lostreply:") + k + ":" +
                         std::to_string(f.count);
                break;
            }
            case K::ShortReply: {
                const uint64_t c = r.range(0, 9);
                f.count = c < 4 ? 0 : c < 7 ? 1 : static_cast<uint32_t>(r.range(2, 300));
                f.item = "fault=shortreply:" + k + ":" + std::to_string(f.count);
                break;
            }
            case K::PartialWrite: {
                // Mostly inside a frame's header or address, where what completes the frame
                // decides what the chip is told.
                const uint64_t c = r.range(0, 9);
                f.count = c < 7 ? static_cast<uint32_t>(r.range(1, 9))
                                : static_cast<uint32_t>(r.range(10, 600));
                f.item = "fault=partialwrite:" + k + ":" + std::to_string(f.count);
                break;
            }
            case K::WriteFails:
                f.item = "fault=writefail:" + k;
                break;
            default:
                f.item = "fault=readfail:" + k;
                break;
        }
        return f;
    }
    if (roll < 70) {
        f.kind = K::Flip;
        const int64_t start = page * kPageSize;
        f.address =
            s.image_size > 0 && r.chance(0.7)
                ? static_cast<uint32_t>(start + static_cast<int64_t>(r.range(0, s.image_size - 1)))
                : static_cast<uint32_t>(r.range(0, chip_bytes(*s.part) - 1));
        f.item = "flip=" + hex(f.address) + ":" + hex(r.range(1, 255));
        return f;
    }
    if (roll < 74) {
        f.kind = K::StuckBusyErase;
        f.item = "stuck_busy=erase";
        return f;
    }
    if (roll < 78) {
        f.kind = K::StuckBusyProgram;
        f.item = "stuck_busy=program";
        return f;
    }
    if (roll < 83) {
        // On the 32 MiB part, half of these lose the extended address register's writes.
        const bool lost = has_upper_segment(*s.part) && r.chance(0.5);
        f.kind = lost ? K::EarWriteLost : K::WelNeverSets;
        f.item = lost ? "ear_write_lost" : "wel_never_sets";
        return f;
    }
    if (roll < 90) {
        f.kind = K::BusyTimes;
        static const std::vector<std::string> kScales = {"busy_scale=0",
                                                         "busy_scale=0.5",
                                                         "busy_scale=3",
                                                         "busy_scale=40",
                                                         "busy_max",
                                                         "register_write_ms=15",
                                                         "register_write_ms=25",
                                                         "busy_max;register_write_ms=0.2"};
        std::vector<std::string> choices = kScales;
        choices.insert(choices.end(), o.extra_busy_items.begin(), o.extra_busy_items.end());
        f.item = choices[r.range(0, choices.size() - 1)];
        if (r.chance(0.3))
            f.item += ";spi_byte_ns=" + std::to_string(r.range(0, 20000));
        return f;
    }
    if (roll < 94) {
        f.kind = K::Handshake;
        static const std::string kItems[] = {
            "ready_delay_ms=150;junk=13FF", "junk=25;junk_joins_ready", "silent_polls=3",
            "handshake_read_fails=2", "ready_delay_ms=0.5;usb_byte_ns=1000"};
        f.item = kItems[r.range(0, 4)];
        return f;
    }
    static constexpr K kBridge[] = {K::BridgeOpen, K::BridgeSyncMode, K::BridgeConfig,
                                    K::BridgeCommandWrite};
    f.kind = kBridge[r.range(0, 3)];
    static const std::string kCalls[] = {"FT_SetUSBParameters", "FT_SetFlowControl",  "FT_SetChars",
                                         "FT_SetTimeouts",      "FT_SetLatencyTimer", "FT_Purge"};
    f.item = f.kind == K::BridgeOpen       ? "fault=open"
             : f.kind == K::BridgeSyncMode ? "fault=syncmode"
             : f.kind == K::BridgeConfig   ? "fault=config:" + kCalls[r.range(0, 5)]
                                           : "fault=commandwrite";
    return f;
}

// Faults whose console evidence would be the same are not drawn together, so that firing can
// be told apart.
int evidence_group(Fault::Kind k) {
    using K = Fault::Kind;
    switch (k) {
        case K::NoReply:
        case K::LostReply:
        case K::ShortReply:
        case K::PartialWrite:
            return 1;
        case K::BridgeOpen:
        case K::BridgeSyncMode:
        case K::BridgeConfig:
        case K::BridgeCommandWrite:
            return 2;
        default:
            return 10 + static_cast<int>(k);
    }
}

// A malformed command line: the text given and whether the program must refuse it.
void draw_usage_case(Rng& r, Scenario& s) {
    static const char* const kBadOffsets[] = {"0x4000", "abc", "",    "--verify", "-1",
                                              "+5",     " 12", "12a", "1e3",      "12 "};
    switch (r.range(0, 3)) {
        case 0:
            s.args = {"{bit}", kBadOffsets[r.range(0, std::size(kBadOffsets) - 1)]};
            break;
        case 1:
            s.args = {"{bit}", "2048", "extra"};
            break;
        case 2:
            s.args = {r.chance(0.5) ? "-x" : "--frobnicate", "{bit}"};
            break;
        default:
            s.args = {"{bit}", "-q"};
            break;
    }
    s.usage_error = true;
}

}  // namespace

int64_t default_page(const emu::PartInfo& part) {
    return chip_bytes(part) <= kSmallChip ? kSmallChipDefaultPage : kLargeChipDefaultPage;
}

Scenario make_scenario(const Options& o, uint64_t index) {
    Rng r(mix(o.seed, index));
    Scenario s;
    s.index = index;
    const std::span<const emu::PartInfo> parts = emu::part_catalogue();
    s.part = &parts[r.range(0, parts.size() - 1)];

    static constexpr Prior kPriors[] = {Prior::Erased, Prior::RawDump, Prior::Written,
                                        Prior::PreviousRun};
    s.prior = r.pick(std::span<const Prior>(kPriors));
    s.prior_seed = r.next();
    if (s.prior == Prior::PreviousRun) {
        s.previous_seed = r.next();
        s.previous_size = std::min<uint32_t>(draw_size(r, o), 200000);
        if (s.previous_size == 0)
            s.previous_size = 1;
        const uint64_t where = r.range(0, 2);
        if (where == 1)
            s.previous_offset = "0";
        else if (where == 2)
            s.previous_offset = std::to_string(r.range(0, 8) * (kSectorSize / kPageSize));
        s.same_design = r.chance(0.3);
    }

    s.image_seed = r.next();
    const uint64_t fill = r.range(0, 99);
    s.image_fill = fill < 12 ? 0x00 : fill < 20 ? 0xFF : -1;
    if (s.same_design) {
        s.image_size = s.previous_size;
        s.image_seed = s.previous_seed;
        s.image_fill = -1;
    } else {
        s.image_size = draw_size(r, o);
    }

    const uint64_t file_roll = r.range(0, 99);
    if (file_roll < 2)
        s.bit_kind = BitFileKind::Missing;
    else if (file_roll < 3)
        s.bit_kind = BitFileKind::Directory;
    else if (file_roll < 4)
        s.bit_kind = BitFileKind::DevNull;

    if (s.same_design) {
        s.page = s.previous_offset ? std::optional<int64_t>(std::stoll(*s.previous_offset))
                                   : std::nullopt;
    } else {
        s.page = draw_page(r, *s.part, s.image_size);
    }
    if (s.page)
        s.args = {"{bit}", std::to_string(*s.page)};
    else
        s.args = {"{bit}"};
    if (r.chance(0.15))  // batched transfers: the same invariants hold
        s.args.insert(s.args.begin(), "--fast");
    if (r.chance(0.03))  // "--" ends the options; the command line means the same
        s.args.insert(std::find(s.args.begin(), s.args.end(), "{bit}"), "--");
    if (o.usage_cases && r.chance(0.04))
        draw_usage_case(r, s);

    const int64_t page = s.page.value_or(default_page(*s.part));
    const int count = r.chance(0.5) ? 1 : 2;
    while (static_cast<int>(s.faults.size()) < count) {
        Fault f = draw_fault(r, o, s, page);
        bool clash = false;
        for (const Fault& g : s.faults)
            clash = clash || evidence_group(g.kind) == evidence_group(f.kind);
        if (clash)
            continue;
        s.silent_for_ever = s.silent_for_ever || f.count == kForEver;
        s.faults.push_back(f);
    }
    // Drawn from a generator of their own, so the rest of every scenario stays as it was.
    Rng extra(mix(o.seed ^ 0x53544F50ull, index));
    if (o.stops && !s.usage_error && extra.chance(0.12)) {
        const uint64_t kind = extra.range(0, 2);
        s.stop = kind == 0 ? Stop::Interrupt : kind == 1 ? Stop::HangUp : Stop::ClosedOutput;
        // From a tenth of a millisecond to a fifth of a second, evenly over the scales.
        const uint32_t scale = 100u << extra.range(0, 11);
        s.stop_after_us = scale + static_cast<uint32_t>(extra.range(0, scale));
        s.stop_after_bytes = static_cast<uint32_t>(extra.range(0, 600));
    }
    if (o.bad_settings && extra.chance(0.03)) {
        const std::span<const emu::PartInfo> parts = emu::part_catalogue();
        switch (extra.range(0, 3)) {
            case 0:
                s.bad_setting = std::string("chip=") + parts[extra.range(0, parts.size() - 1)].name;
                break;
            case 1:
                s.bad_setting = "image=/tmp/another-flash.img";
                break;
            case 2: {
                static const char* const kFlags[] = {"busy_max=yes", "wel_never_sets=true",
                                                     "nodevice=no", "busy_max=2"};
                s.bad_setting = kFlags[extra.range(0, std::size(kFlags) - 1)];
                break;
            }
            default:
                s.bad_setting =
                    "flip=" + hex(s.part->size_bytes + extra.range(0, 0xFFFF)) + ":0x01";
                break;
        }
    }
    return s;
}

int stop_signal(Stop stop) {
    switch (stop) {
        case Stop::Interrupt:
            return SIGINT;
        case Stop::HangUp:
            return SIGHUP;
        default:
            return 0;
    }
}

std::string Scenario::emu_text(const std::string& image_path) const {
    std::string text = std::string("chip=") + part->name + ";image=" + image_path;
    for (const Fault& f : faults)
        text += ";" + f.item;
    if (!bad_setting.empty())
        text += ";" + bad_setting;
    return text;
}

std::string Scenario::describe() const {
    static const char* const kPriorNames[] = {"erased", "raw dump", "written", "previous run"};
    std::string d = std::string(part->name) + ", prior " + kPriorNames[static_cast<int>(prior)];
    if (prior == Prior::PreviousRun) {
        d += " (" + std::to_string(previous_size) + " bytes at " +
             (previous_offset ? "page " + *previous_offset : std::string("default page")) + ")";
    }
    static const char* const kKinds[] = {"", "missing file", "directory", "/dev/null"};
    if (bit_kind != BitFileKind::Regular) {
        d += std::string(", bit file: ") + kKinds[static_cast<int>(bit_kind)];
    } else {
        d += ", bit file " + std::to_string(image_size) + " bytes" +
             (same_design       ? " (same design)"
              : image_fill >= 0 ? " of " + hex(static_cast<uint64_t>(image_fill))
                                : std::string());
    }
    d += ", args:";
    for (const std::string& a : args)
        d += " '" + a + "'";
    d += ", HSFLASH_EMU: ";
    for (size_t i = 0; i < faults.size(); ++i)
        d += (i ? ";" : "") + faults[i].item;
    if (!bad_setting.empty())
        d += (faults.empty() ? "" : ";") + bad_setting + " (refused)";
    static const char* const kStops[] = {"", "SIGINT", "SIGHUP", "standard output closed"};
    if (stop == Stop::ClosedOutput)
        d += ", standard output closed after " + std::to_string(stop_after_bytes) + " bytes";
    else if (stop != Stop::None)
        d += std::string(", ") + kStops[static_cast<int>(stop)] + " " +
             std::to_string(stop_after_us) + " us after the first output";
    return d;
}

Bytes image_bytes(const Scenario& s) {
    Bytes b(s.image_size);
    if (s.image_fill >= 0)
        std::fill(b.begin(), b.end(), static_cast<uint8_t>(s.image_fill));
    else
        fill_random(b, 0, b.size(), s.image_seed);
    return b;
}

Bytes previous_image_bytes(const Scenario& s) {
    Bytes b(s.previous_size);
    fill_random(b, 0, b.size(), s.previous_seed);
    return b;
}

Bytes prior_file(const Scenario& s) {
    if (s.prior != Prior::RawDump && s.prior != Prior::Written)
        return {};
    const size_t size = s.part->size_bytes;
    Bytes b(size, 0xFF);
    Rng r(s.prior_seed);
    // Sector by sector: erased, random data, zeros, or a repeating byte.
    for (size_t at = 0; at < size; at += kSectorSize) {
        const uint64_t roll = r.range(0, 99);
        if (roll < 45)
            continue;
        if (roll < 75)
            fill_random(b, at, at + kSectorSize, r.next());
        else if (roll < 85)
            std::fill(b.begin() + at, b.begin() + at + kSectorSize, 0x00);
        else
            std::fill(b.begin() + at, b.begin() + at + kSectorSize, static_cast<uint8_t>(r.next()));
    }
    if (s.prior == Prior::RawDump)
        return b;
    uint8_t trailer[kTrailer] = {};
    std::memcpy(trailer, kMagic, sizeof kMagic);
    trailer[8] = 1;
    std::memcpy(trailer + 9, s.part->jedec, 3);
    for (int i = 0; i < 4; ++i)
        trailer[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    const uint8_t nv = s.part->status_writable & ~s.part->status_volatile;
    trailer[kTrailerStatus] = r.chance(0.6) ? static_cast<uint8_t>(r.next() & nv) : 0;
    if (s.part->family == emu::Family::Issi)
        trailer[kTrailerFunction] = r.chance(0.5) ? kIssiBottom : 0;
    b.insert(b.end(), trailer, trailer + kTrailer);
    return b;
}

FlashState flash_state(const emu::PartInfo& part, std::optional<Bytes> file) {
    FlashState st;
    const size_t size = part.size_bytes;
    if (!file) {
        st.memory.assign(size, 0xFF);
        return st;
    }
    if (file->size() == size) {
        st.memory = std::move(*file);
        return st;
    }
    if (file->size() != size + kTrailer || std::memcmp(file->data() + size, kMagic, 8) != 0) {
        st.readable = false;
        st.memory.assign(size, 0xFF);
        return st;
    }
    st.status = (*file)[size + kTrailerStatus];
    st.function = (*file)[size + kTrailerFunction];
    st.memory = std::move(*file);
    st.memory.resize(size);
    return st;
}

std::vector<std::pair<uint64_t, uint64_t>> changeable_ranges(int64_t page, uint32_t size,
                                                             uint64_t chip) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (page < 0 || static_cast<uint64_t>(page) * kPageSize + size > chip || size == 0)
        return out;
    const uint64_t first = static_cast<uint64_t>(page) * kPageSize;
    const uint64_t pages_end = first + uint64_t{pages_of(size)} * kPageSize;
    // Sectors whose first byte lies among the image's pages are erased whole; together with
    // the pages they make one range.
    const uint64_t last_sector = (pages_end - 1) / kSectorSize * kSectorSize;
    const uint64_t end =
        last_sector >= first ? std::max(pages_end, last_sector + kSectorSize) : pages_end;
    out.emplace_back(first, std::min(end, chip));
    return out;
}

namespace {

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// A failed run ends with a line that names its failure: the last line on standard output is one
// of the program's result or error lines (behind a row of progress dots, maybe), or standard
// error holds a line (the loader's and the executable's own lines go there).
bool names_failure(const std::string& out, const std::string& err) {
    static const char* const kPrefixes[] = {
        "Can't ",   "Failed",     "Error",     "Bit file does not fit", "Uknown ",
        "Unknown ", "FT_Write()", "FT_Read()", "Not all bytes",         "SPI transfer of",
    };
    if (err.find_first_not_of(" \n") != std::string::npos)
        return true;
    size_t end = out.size();
    while (end > 0 && out[end - 1] == '\n')
        --end;
    const size_t nl = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
    std::string_view line(out.data(), end);
    if (nl != std::string::npos)
        line.remove_prefix(nl + 1);
    while (!line.empty() && line.front() == '.')
        line.remove_prefix(1);
    for (const char* p : kPrefixes) {
        if (line.substr(0, std::strlen(p)) == p)
            return true;
    }
    return false;
}

// The last page verification read: every page on "Pass", the failing one on a failure, none
// when verification did not run.
std::optional<int64_t> last_verified_page(const std::string& out, int64_t first, uint32_t size) {
    const size_t heading = out.find("Verifying  :");
    if (heading == std::string::npos)
        return std::nullopt;
    if (out.find("Pass", heading) != std::string::npos)
        return first + pages_of(size) - 1;
    const size_t failed = out.find("Failed (@ Page: ", heading);
    if (failed == std::string::npos)
        return std::nullopt;
    return std::atoll(out.c_str() + failed + std::strlen("Failed (@ Page: "));
}

bool fired(const Fault& f, const std::string& out, int64_t page, uint32_t size, bool loaded) {
    using K = Fault::Kind;
    switch (f.kind) {
        case K::WriteFails:
            return contains(out, "FT_Write() did not succeed!");
        case K::ReadFails:
            return contains(out, "FT_Read() did not succeed!");
        case K::ShortReply:
            return contains(out, f.count == 0 ? "No bytes received" : "Not all bytes received!");
        case K::NoReply:
        case K::LostReply:
            return contains(out, "No bytes received");
        case K::Flip: {
            const auto last = last_verified_page(out, page, size);
            const int64_t p = f.address / kPageSize;
            return last && p >= page && p <= *last;
        }
        case K::StuckBusyErase: {
            bool sector = false;
            for (int64_t p = page; p < page + pages_of(size) && !sector; ++p)
                sector = p % (kSectorSize / kPageSize) == 0;
            return sector && contains(out, "Erasing    :");
        }
        case K::StuckBusyProgram:
            return contains(out, "Programming :");
        case K::EarWriteLost:
            // Only an image past the 16 MiB line makes the switch.
            return uint64_t(page) * kPageSize + size > kSegmentSize &&
                   contains(out, "Erasing    :");
        case K::WelNeverSets:
        case K::BusyTimes:
        case K::PartialWrite:  // a cut write may show as no reply, a short one, or none
            return contains(out, "Writing bitfile to flash address");
        case K::Handshake:
            return contains(out, "Waiting for headstage...");
        default:
            return loaded;
    }
}

std::string byte_at(const char* what, uint64_t address, uint8_t was, uint8_t is) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s at 0x%06llX (0x%02X, expected 0x%02X)", what,
                  static_cast<unsigned long long>(address), is, was);
    return buf;
}

}  // namespace

Judgement judge(const emu::PartInfo& part, const Bytes& image, std::optional<int64_t> page_given,
                bool usage_error, bool image_refused, const std::vector<Fault>& faults,
                bool silent_for_ever, const FlashState& before, const FlashState& after,
                const RunOutcome& run, Stop stop) {
    Judgement j;
    auto violation = [&](const std::string& what) { j.violations.push_back(what); };
    const int64_t page = page_given.value_or(default_page(part));
    const uint32_t size = static_cast<uint32_t>(image.size());
    const bool touched = !usage_error && !image_refused;
    for (const Fault& f : faults)
        j.faults_fired += fired(f, run.out, page, size, touched) ? 1 : 0;

    for (const char* report :
         {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"}) {
        if (contains(run.err, report))
            violation(std::string("sanitizer report (") + report + ")");
    }
    if (run.timed_out) {
        // With its standard output cut off, a run retrying for ever shows it on no line.
        if (silent_for_ever &&
            (contains(run.out, "No bytes received, retrying...") || run.out_closed))
            j.silent_hang = true;
        else
            violation("no end within the time limit");
        return j;
    }
    if (!run.exited) {
        violation("ended by signal " + std::to_string(run.signal));
        return j;
    }
    const int code = run.exit_code;
    // A stopped run ends with 128 + the signal, after the line saying what the flash holds.
    const bool stopped = stop_signal(stop) != 0 && code == 128 + stop_signal(stop);
    if (stopped && !contains(run.err, ": interrupted "))
        violation("stopped with status " + std::to_string(code) + " but no line says so");
    if ((code < 0 || code > 2) && !stopped)
        violation("exit status " + std::to_string(code));
    if (usage_error && code != 2)
        violation("malformed command line ended with status " + std::to_string(code) + ", not 2");
    if (!usage_error && code == 2)
        violation("status 2 for a well-formed command line");
    if (image_refused && !usage_error && code != 1 && !stopped)
        violation("a bit file or setting that must be refused ended with status " +
                  std::to_string(code));
    if (!after.readable)
        violation("the image file is no image of this part after the run");

    // Nothing outside the image's sectors changes.
    const auto ranges = touched ? changeable_ranges(page, size, part.size_bytes)
                                : std::vector<std::pair<uint64_t, uint64_t>>{};
    uint64_t changed = 0;
    std::optional<uint64_t> first_changed;
    uint64_t at = 0;
    auto scan = [&](uint64_t from, uint64_t to) {
        if (from >= to ||
            std::memcmp(before.memory.data() + from, after.memory.data() + from, to - from) == 0)
            return;
        for (uint64_t i = from; i < to; ++i) {
            if (before.memory[i] != after.memory[i]) {
                ++changed;
                if (!first_changed)
                    first_changed = i;
            }
        }
    };
    for (const auto& [lo, hi] : ranges) {
        scan(at, lo);
        at = hi;
    }
    scan(at, part.size_bytes);
    if (changed > 0) {
        violation(std::to_string(changed) + " bytes changed outside the image's sectors, first " +
                  byte_at("one", *first_changed, before.memory[*first_changed],
                          after.memory[*first_changed]));
    }
    if (!touched && (after.status != before.status || after.function != before.function))
        violation("protection registers changed although the device must not be touched");

    if (code == 0) {
        const uint64_t start = static_cast<uint64_t>(page) * kPageSize;
        if (page < 0 || start + size > part.size_bytes) {
            violation("status 0 for an image that does not fit");
        } else {
            for (uint32_t i = 0; i < size; ++i) {
                if (after.memory[start + i] != image[i]) {
                    violation("status 0 but the flash differs from the image: first " +
                              byte_at("byte", start + i, image[i], after.memory[start + i]));
                    break;
                }
            }
        }
        if (part.family == emu::Family::Micron &&
            (after.status & kMicronProtectMask) != kMicronLowerProtected) {
            violation("status 0 but the lower region is not protected (status " +
                      hex(after.status) + ")");
        }
        if (part.family == emu::Family::Issi &&
            ((after.status & kIssiProtectMask) != kIssiLowerProtected ||
             (after.function & kIssiBottom) == 0)) {
            violation("status 0 but the lower region is not protected (status " +
                      hex(after.status) + ", function " + hex(after.function) + ")");
        }
    }
    // The last lines of a cut-off standard output never reached the reader.
    if (code == 1 && !run.out_closed && !names_failure(run.out, run.err))
        violation("status 1 with no line naming a failure");
    return j;
}

}  // namespace campaign
