// SPDX-License-Identifier: MIT
// HSFLASH_EMU: `key=value` items separated by ';' or ','. Every key is checked; a bad one is
// reported by name rather than replaced by a default.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/emu/config_values.h"
#include "platform/emu/emulator.h"

namespace emu {
namespace {

using namespace config_values;

constexpr uint32_t kMaxCustomSize = 256u << 20;
constexpr uint32_t kCustomSizeUnit = 4096;
constexpr uint32_t kMaxFrameLength = 65535;  // what a frame's length field carries

// Every key is looked up before its value, so an unknown key is named as such even without one.
constexpr std::string_view kFlagKeys[] = {
    "nodevice",          "junk_joins_ready", "wel_never_sets", "busy_max", "one_frame_per_write",
    "busy_listed_blank", "ear_write_lost"};
constexpr std::string_view kValueKeys[] = {
    "chip",
    "jedec",
    "size",
    "description",
    "ready_delay_ms",
    "junk",
    "silent_polls",
    "handshake_read_fails",
    "image",
    "trace",
    "busy_scale",
    "spi_byte_ns",
    "usb_byte_ns",
    "fault",
    "flip",
    "stuck_busy",
    "register_write_ms",
    "max_frame",
};

// Keys whose items add up; any other key given twice for one bridge is refused, since which of
// the two would count is a guess.
constexpr std::string_view kRepeatableKeys[] = {"fault", "flip", "stuck_busy"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr uint8_t kSstManufacturer = 0xBF;
// The smallest and largest sizes a JEDEC part here can have, as powers of two.
constexpr unsigned kSmallestCapacityCode = 12;
constexpr unsigned kLargestCapacityCode = 28;

// The size that the capacity byte of a JEDEC ID names, where it names one: a catalogue part's
// (SST codes its sizes in its own way: 0x8D is 512 KiB, 0x41 2 MiB), or two to the power of the
// byte, as the other families code it (0x15: 2 MiB).
std::optional<uint64_t> capacity_bytes(const std::array<uint8_t, 3>& id) {
    for (const PartInfo& part : part_catalogue()) {
        if (part.jedec[0] == id[0] && part.jedec[2] == id[2] &&
            (part.jedec[1] == id[1] || id[0] == kSstManufacturer))
            return part.size_bytes;
    }
    if (id[0] != kSstManufacturer && id[2] >= kSmallestCapacityCode &&
        id[2] <= kLargestCapacityCode)
        return uint64_t{1} << id[2];
    return std::nullopt;
}

// `serial` is read outside the per-bridge items: it names a bridge or begins the next one.
constexpr std::string_view kSerialKey = "serial";
// The listed form, with its channel letter, must fit D2XX's 16-byte serial buffer.
constexpr size_t kMaxSerialLength = 14;

bool valid_serial(std::string_view s) {
    if (s.empty() || s.size() > kMaxSerialLength)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-' || c == '_';
    });
}

constexpr std::string_view kConfigCalls[] = {
    "FT_SetUSBParameters", "FT_SetFlowControl",  "FT_SetChars",
    "FT_SetTimeouts",      "FT_SetLatencyTimer", "FT_Purge",
};

class Parser {
  public:
    explicit Parser(std::string* error) : error_(error) {}

    bool item(std::string_view key, std::optional<std::string_view> value);
    bool finish();
    DeviceConfig config;

  private:
    bool fail(const std::string& message) {
        if (error_ != nullptr)
            *error_ = message;
        return false;
    }
    bool bad_value(std::string_view key, std::string_view value, const char* expected) {
        return fail("bad value '" + std::string(value) + "' for key '" + std::string(key) +
                    "' (expected " + expected + ")");
    }
    bool needs_value(std::string_view key, std::optional<std::string_view> value) {
        if (value)
            return true;
        return fail("key '" + std::string(key) + "' needs a value");
    }
    bool fault(std::string_view value);

    std::string* error_;
    bool size_given_ = false;
    bool chip_given_ = false;
    bool no_device_ = false;
    std::vector<std::string> seen_;  // the keys given so far
};

bool Parser::item(std::string_view key, std::optional<std::string_view> value) {
    const bool known = listed(kFlagKeys, key) || listed(kValueKeys, key);
    if (known && !listed(kRepeatableKeys, key)) {
        if (std::find(seen_.begin(), seen_.end(), key) != seen_.end())
            return fail("key '" + std::string(key) + "' is given twice");
        seen_.emplace_back(key);
    }
    if (listed(kFlagKeys, key)) {
        std::optional<bool> flag = parse_flag(value);
        if (!flag)
            return bad_value(key, *value, "1 or 0");
        if (key == "nodevice") {
            // Applied at the end, so that a description given after it does not undo it.
            no_device_ = *flag;
        } else if (key == "junk_joins_ready") {
            config.headstage.junk_joins_ready = *flag;
        } else if (key == "busy_max") {
            config.busy_max = *flag;
        } else if (key == "one_frame_per_write") {
            config.headstage.one_frame_per_write = *flag;
        } else if (key == "busy_listed_blank") {
            config.busy_listed_blank = *flag;
        } else if (key == "ear_write_lost") {
            config.chip_faults.extended_address_write_lost = *flag;
        } else {
            config.chip_faults.wel_never_sets = *flag;
        }
        return true;
    }
    if (!listed(kValueKeys, key))
        return fail("unknown key '" + std::string(key) + "'");
    if (!needs_value(key, value))
        return false;
    const std::string_view v = *value;
    if (key == "chip") {
        const PartInfo* part = find_part(v);
        if (part == nullptr) {
            return fail("unknown chip '" + std::string(v) + "' for key 'chip'");
        }
        config.part = part->name;
        chip_given_ = true;
    } else if (key == "jedec") {
        auto bytes = parse_hex_bytes(v);
        if (!bytes || bytes->size() != 3)
            return bad_value(key, v, "six hex digits, e.g. EF4015");
        config.custom_jedec = std::array<uint8_t, 3>{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
    } else if (key == "size") {
        auto n = parse_u32(v);
        if (!n || *n == 0 || *n > kMaxCustomSize || *n % kCustomSizeUnit != 0) {
            return bad_value(key, v, "bytes, a multiple of 4096 up to 256 MiB");
        }
        config.custom_size = *n;
        size_given_ = true;
    } else if (key == "description") {
        config.description = std::string(v);
    } else if (key == "ready_delay_ms") {
        auto ms = parse_number(v);
        if (!ms || *ms > 1e9)
            return bad_value(key, v, "milliseconds");
        config.headstage.ready_delay = static_cast<Nanos>(std::llround(*ms * kMilli));
    } else if (key == "junk") {
        auto bytes = parse_hex_bytes(v);
        if (!bytes)
            return bad_value(key, v, "hex bytes, e.g. 00FF13");
        config.headstage.junk = *bytes;
    } else if (key == "silent_polls") {
        auto n = parse_u32(v);
        if (!n)
            return bad_value(key, v, "a count");
        config.silent_polls = *n;
    } else if (key == "handshake_read_fails") {
        auto n = parse_u32(v);
        if (!n)
            return bad_value(key, v, "a count");
        config.read_fail_during_wait = *n;
    } else if (key == "image") {
        if (v.empty())
            return bad_value(key, v, "a file path");
        config.image_path = std::string(v);
    } else if (key == "trace") {
        if (v.empty())
            return bad_value(key, v, "a file path");
        config.trace_path = std::string(v);
    } else if (key == "busy_scale") {
        auto x = parse_number(v);
        if (!x || *x > 1e6)
            return bad_value(key, v, "a factor, e.g. 0.1");
        config.busy_scale = *x;
    } else if (key == "register_write_ms") {
        auto ms = parse_number(v);
        if (!ms || *ms > 1e9)
            return bad_value(key, v, "milliseconds");
        config.register_write_time = static_cast<Nanos>(std::llround(*ms * kMilli));
    } else if (key == "max_frame") {
        auto n = parse_u32(v);
        if (!n || *n > kMaxFrameLength)
            return bad_value(key, v, "SPI bytes per frame, 1 to 65535, or 0 for no limit");
        config.headstage.max_frame = *n;
    } else if (key == "spi_byte_ns" || key == "usb_byte_ns") {
        auto n = parse_u32(v);
        if (!n)
            return bad_value(key, v, "nanoseconds");
        (key == "spi_byte_ns" ? config.headstage.spi_byte_time : config.usb_byte_time) = *n;
    } else if (key == "flip") {
        auto parts = split(v, ':');
        std::optional<uint32_t> address = parts.size() == 2 ? parse_u32(parts[0]) : std::nullopt;
        std::optional<uint32_t> mask = parts.size() == 2 ? parse_u32(parts[1]) : std::nullopt;
        if (!address || !mask || *mask == 0 || *mask > 0xFF) {
            return bad_value(key, v, "ADDRESS:MASK, e.g. 0x80000:0x01");
        }
        config.chip_faults.read_flips.push_back({*address, static_cast<uint8_t>(*mask)});
    } else if (key == "stuck_busy") {
        if (v == "erase") {
            config.chip_faults.stuck_busy_after_erase = true;
        } else if (v == "program") {
            config.chip_faults.stuck_busy_after_program = true;
        } else {
            return bad_value(key, v, "erase or program");
        }
    } else {
        return fault(v);
    }
    return true;
}

bool Parser::fault(std::string_view v) {
    const auto parts = split(v, ':');
    const std::string_view kind = parts[0];
    auto number = [&](size_t i) -> std::optional<uint32_t> {
        if (i >= parts.size())
            return std::nullopt;
        return parse_u32(parts[i]);
    };
    if (parts.size() == 1 && kind == "open") {
        config.fail_open = true;
    } else if (parts.size() == 1 && kind == "syncmode") {
        config.fail_sync_mode = true;
    } else if (parts.size() == 1 && kind == "commandwrite") {
        config.fail_command_write = true;
    } else if (parts.size() == 2 && kind == "config") {
        if (listed(kConfigCalls, parts[1])) {
            config.fail_config_call = std::string(parts[1]);
            return true;
        }
        return bad_value("fault", v, "config:FT_SetUSBParameters and the like");
    } else if (kind == "noreply" || kind == "lostreply" || kind == "shortreply" ||
               kind == "partialwrite" || kind == "writefail" || kind == "readfail") {
        using Kind = TransferFault::Kind;
        // A range of writes (K, optionally M of them), a cut reply or write (K and J), or one
        // write.
        const bool ranged = kind == "noreply" || kind == "lostreply";
        const bool counted = ranged || kind == "shortreply" || kind == "partialwrite";
        auto transfer = number(1);
        auto count = counted ? number(2) : std::optional<uint32_t>(1);
        const bool count_optional = ranged && parts.size() == 2;
        if (count_optional)
            count = 1;
        const size_t expected_parts = counted && !count_optional ? 3 : 2;
        if (parts.size() != expected_parts || !transfer || *transfer == 0 || !count ||
            (ranged && *count == 0)) {
            return bad_value("fault", v,
                             "noreply:K[:M], lostreply:K[:M], shortreply:K:J, partialwrite:K:J, "
                             "writefail:K or readfail:K");
        }
        Kind k = kind == "noreply"        ? Kind::NoReply
                 : kind == "lostreply"    ? Kind::LostReply
                 : kind == "shortreply"   ? Kind::ShortReply
                 : kind == "partialwrite" ? Kind::PartialWrite
                 : kind == "writefail"    ? Kind::WriteFails
                                          : Kind::ReadFails;
        config.transfer_faults.push_back({k, *transfer, *count});
    } else {
        return bad_value("fault", v,
                         "open, syncmode, config:CALL, commandwrite, noreply:K[:M], "
                         "lostreply:K[:M], shortreply:K:J, partialwrite:K:J, writefail:K or "
                         "readfail:K");
    }
    return true;
}

bool Parser::finish() {
    if (size_given_ && !config.custom_jedec)
        return fail("key 'size' needs key 'jedec'");
    if (chip_given_ && config.custom_jedec) {
        return fail("keys 'chip' and 'jedec' exclude each other");
    }
    // An ID whose capacity disagrees with the size would have the program place and check the
    // image for a chip that is not there, and addresses past the end wrap onto the start.
    uint64_t chip_size = config.custom_size;
    if (config.custom_jedec) {
        const std::optional<uint64_t> named = capacity_bytes(*config.custom_jedec);
        if (named && *named != config.custom_size) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", (*config.custom_jedec)[2]);
            return fail("key 'jedec': its capacity byte " + std::string(byte) + " names " +
                        std::to_string(*named) + " bytes, but the part has " +
                        std::to_string(config.custom_size) + " (key 'size'" +
                        (size_given_ ? "" : ", default") + ")");
        }
    } else if (const PartInfo* part = find_part(config.part)) {
        chip_size = part->size_bytes;
    }
    for (const auto& flip : config.chip_faults.read_flips) {
        if (flip.address >= chip_size) {
            char address[16];
            std::snprintf(address, sizeof address, "0x%X", flip.address);
            return fail("key 'flip': address " + std::string(address) + " is outside the chip (" +
                        std::to_string(chip_size) + " bytes)");
        }
    }
    if (no_device_)
        config.description.reset();
    return true;
}

}  // namespace

std::optional<std::vector<DeviceConfig>> parse_bridges(std::string_view text, std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error != nullptr)
            *error = message;
        return std::nullopt;
    };
    std::vector<Parser> parsers;
    parsers.emplace_back(error);
    bool named = false;  // the bridge being read has its serial
    std::string normalised(text);
    for (char& c : normalised) {
        if (c == ',')
            c = ';';
    }
    for (std::string_view raw : split(normalised, ';')) {
        std::string_view item = trim(raw);
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string_view key = trim(item.substr(0, eq));
        std::optional<std::string_view> value;
        if (eq != std::string_view::npos)
            value = item.substr(eq + 1);
        if (key.empty())
            return fail("missing key in '" + std::string(item) + "'");
        if (key == kSerialKey) {
            if (!value)
                return fail("key 'serial' needs a value");
            if (!valid_serial(*value)) {
                return fail("bad value '" + std::string(*value) +
                            "' for key 'serial' (expected 1 to " +
                            std::to_string(kMaxSerialLength) + " letters, digits, '-' or '_')");
            }
            if (named)
                parsers.emplace_back(error);
            named = true;
            parsers.back().config.serial = std::string(*value);
            continue;
        }
        if (!parsers.back().item(key, value))
            return std::nullopt;
    }
    std::vector<DeviceConfig> bridges;
    for (Parser& parser : parsers) {
        if (!parser.finish())
            return std::nullopt;
        for (const DeviceConfig& earlier : bridges) {
            if (earlier.serial == parser.config.serial)
                return fail("serial '" + earlier.serial + "' is given to two bridges");
            if (!earlier.image_path.empty() && earlier.image_path == parser.config.image_path)
                return fail("image '" + earlier.image_path + "' is given to two bridges");
        }
        bridges.push_back(parser.config);
    }
    return bridges;
}

std::optional<DeviceConfig> parse_config(std::string_view text, std::string* error) {
    std::optional<std::vector<DeviceConfig>> bridges = parse_bridges(text, error);
    if (!bridges)
        return std::nullopt;
    if (bridges->size() != 1) {
        if (error != nullptr)
            *error = "more than one bridge";
        return std::nullopt;
    }
    return bridges->front();
}

}  // namespace emu
