// SPDX-License-Identifier: MIT
// The trace file's line for one event: the virtual time in seconds, then the call with its
// arguments, status and data, the chip-select cycle's bytes, the sleep or the note.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "platform/printable_text.h"

namespace emu {
namespace {

void append_hex(std::string& s, const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint8_t b : bytes) {
        s += ' ';
        s += kDigits[b >> 4];
        s += kDigits[b & 0xF];
    }
}

}  // namespace

std::string format_event(const TraceEvent& e) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%" PRIu64 ".%09" PRIu64, e.time / kSecond,
                  e.time % kSecond);
    std::string s = stamp;
    switch (e.kind) {
        case TraceEvent::Kind::Call: {
            s += " call " + e.name + "(";
            bool first = true;
            if (!e.text.empty() || e.name == "FT_OpenEx") {
                s += '"' + printable_text(e.text) + '"';
                first = false;
            }
            for (uint64_t a : e.args) {
                if (!first)
                    s += ", ";
                s += std::to_string(a);
                first = false;
            }
            s += ") = " + std::to_string(e.status);
            if (!e.data.empty()) {
                s += " data";
                append_hex(s, e.data);
            }
            break;
        }
        case TraceEvent::Kind::Spi:
            s += " spi mosi";
            append_hex(s, e.data);
            s += " miso";
            append_hex(s, e.reply);
            break;
        case TraceEvent::Kind::Sleep:
            s += " sleep " + std::to_string(e.sleep_ms) + " ms";
            break;
        case TraceEvent::Kind::Note:
            s += " note " + printable_text(e.name);
            break;
    }
    return s;
}

}  // namespace emu
