// SPDX-License-Identifier: MIT
// The link against the emulated headstage: the real link code, the emulator's trace, and the
// console captured around each step.
#ifndef HSFLASH_TESTS_LINK_LINK_FIXTURE_H
#define HSFLASH_TESTS_LINK_LINK_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "platform/emu/emulator.h"
#include "tests/link/scripted_reads.h"
#include "tests/support/run_harness.h"

namespace linktest {

using hsflash_test::Bytes;

// Standard output while `step` runs.
inline std::string console_of(const std::function<void()>& step) {
    std::string out, err;
    hsflash_test::ConsoleCapture capture;
    step();
    capture.finish(&out, &err);
    return out + err;
}

inline std::vector<emu::TraceEvent> calls_named(const std::string& name) {
    std::vector<emu::TraceEvent> out;
    for (const emu::TraceEvent& e : emu::calls()) {
        if (e.name == name)
            out.push_back(e);
    }
    return out;
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_link = {};
        scripted_reads().clear();
        scripted_polls().clear();
    }
    void TearDown() override {
        emu::set_observer({});
        scripted_reads().clear();
        scripted_polls().clear();
        if (emu::device_open())
            console_of(Link_Close);
    }

    // Opened, commanded and answered, silently; the trace then starts empty.
    void make_ready(const emu::DeviceConfig& config = {}) {
        emu::configure(config);
        LinkOpenResult opened{};
        console_of([&] {
            opened = Link_Open();
            if (opened == LinkOpenResult::Ready && Link_SendProgrammingCommand())
                Link_WaitForHeadstage();
        });
        ASSERT_EQ(opened, LinkOpenResult::Ready);
        emu::clear_trace();
    }
};

}  // namespace linktest

#endif  // HSFLASH_TESTS_LINK_LINK_FIXTURE_H
