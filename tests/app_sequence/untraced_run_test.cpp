// SPDX-License-Identifier: MIT
// A run the emulator does not trace takes its shortcuts (word programs straight through, no
// events built): it must end exactly as the traced run does, to the nanosecond and the byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::RunResult;

struct Outcome {
    RunResult run;
    emu::Nanos time;
    Bytes contents;
    uint8_t status;
};

Outcome run(emu::DeviceConfig device, size_t keep, const std::vector<std::string>& args) {
    device.trace_keep = keep;
    Outcome o;
    o.run = hsflash_test::run_hsflash(args, device);
    o.time = emu::clock().now();
    o.contents = emu::chip().memory();
    o.status = emu::chip().status();
    return o;
}

TEST(UntracedRun, EndsAsTheTracedRunDoes) {
    hsflash_test::TempFile odd(hsflash_test::pattern(70001));
    struct Case {
        const char* name;
        const char* part;
        std::vector<std::string> args;
        void (*adjust)(emu::DeviceConfig&);
    };
    const Case cases[] = {
        {"SST word programs", "SST25VF016B", {odd.path(), "0"}, [](emu::DeviceConfig&) {}},
        {"SST at its busy maximum",
         "SST25VF032B",
         {odd.path(), "3"},
         [](emu::DeviceConfig& c) { c.busy_max = true; }},
        {"SST stuck busy after a program",
         "SST25VF016B",
         {odd.path(), "0"},
         [](emu::DeviceConfig& c) { c.chip_faults.stuck_busy_after_program = true; }},
        {"SST with lost and cut replies",
         "SST25VF040B",
         {odd.path()},
         [](emu::DeviceConfig& c) {
             c.transfer_faults = {{emu::TransferFault::Kind::NoReply, 40, 2},
                                  {emu::TransferFault::Kind::ShortReply, 90, 1}};
         }},
        {"SST fast mode", "SST25VF016B", {"--fast", odd.path(), "0"}, [](emu::DeviceConfig&) {}},
        {"page programs", "IS25LP128", {odd.path(), "0"}, [](emu::DeviceConfig&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DeviceConfig device;
        device.part = c.part;
        c.adjust(device);
        const Outcome traced = run(device, SIZE_MAX, c.args);
        const Outcome untraced = run(device, 0, c.args);
        EXPECT_EQ(untraced.run.status, traced.run.status);
        EXPECT_EQ(untraced.run.out, traced.run.out);
        EXPECT_EQ(untraced.run.err, traced.run.err);
        EXPECT_EQ(untraced.time, traced.time);
        EXPECT_EQ(untraced.status, traced.status);
        EXPECT_TRUE(untraced.contents == traced.contents);
    }
}

}  // namespace
