// SPDX-License-Identifier: MIT
// How many events the emulator keeps in memory: all, the newest few, or none; the trace file
// gets every line whatever is kept.
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/emu/emu_test_support.h"

namespace emu_test {
namespace {

class TraceMemory : public Headstage {
  protected:
    // The same exchange every time: handshake, an ID read, a page read, a status read.
    void exchange(const emu::DeviceConfig& config) {
        start(config);
        spi({kJedecId, 0, 0, 0, 0});
        read_flash(0x100, 256);
        status();
        FT_Close(handle_);
    }

    std::vector<std::string> formatted(const std::vector<emu::TraceEvent>& events) {
        std::vector<std::string> lines;
        for (const emu::TraceEvent& e : events)
            lines.push_back(emu::format_event(e));
        return lines;
    }
};

TEST_F(TraceMemory, BoundedKeepsTheNewestEventsAndNoneKeepsNothing) {
    exchange({});
    const std::vector<std::string> all = formatted(emu::trace());
    ASSERT_GT(all.size(), 10u);

    for (size_t keep : {size_t{1}, size_t{4}, all.size() - 1, all.size() + 5}) {
        emu::DeviceConfig c;
        c.trace_keep = keep;
        exchange(c);
        const size_t kept = std::min(keep, all.size());
        EXPECT_EQ(
            formatted(emu::trace()),
            std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(kept), all.end()))
            << "keep " << keep;
    }
}

TEST_F(TraceMemory, TraceFileGetsEveryLineWhenNothingIsKept) {
    exchange({});
    const std::vector<std::string> all = formatted(emu::trace());

    const std::string path = ::testing::TempDir() + "trace-memory-" + std::to_string(getpid());
    unlink(path.c_str());
    emu::DeviceConfig c;
    c.trace_keep = 0;
    c.trace_path = path;
    std::vector<std::string> observed;
    exchange(c);
    EXPECT_TRUE(emu::trace().empty());
    EXPECT_TRUE(emu::calls().empty());

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, all);
    unlink(path.c_str());
}

TEST_F(TraceMemory, ObserverSeesEveryEventWhenNothingIsKept) {
    exchange({});
    const std::vector<std::string> all = formatted(emu::trace());

    emu::DeviceConfig c;
    c.trace_keep = 0;
    std::vector<std::string> seen;
    emu::configure(c);
    emu::set_observer([&](const emu::TraceEvent& e) { seen.push_back(emu::format_event(e)); });
    exchange(c);
    EXPECT_EQ(seen, all);
}

}  // namespace
}  // namespace emu_test
