// SPDX-License-Identifier: MIT
// Modelled device time of whole runs, normal and --fast, beside the floor that the part's
// datasheet-typical busy times and the SPI bytes set. The device time is what the run would take
// on a real headstage with typical chips; the host's own cost is the other benchmark's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"
#include "bench/bench_support.h"
#include "platform/emu/emulator.h"

namespace {

constexpr uint64_t kPage = 256;
constexpr uint64_t kSector = 65536;
constexpr uint64_t kPageTransfer = kPage + 4;  // a page program or a page read
constexpr uint64_t kWordTransfer = 1 + 2;      // SST word program: opcode and two bytes

using bench_support::QuietStdout;
using bench_support::write_image;

// The least a run can take: the chip's typical busy times for erasing and programming `size`
// bytes, and every byte the chip must shift to take the image and give it back once. A word
// program is a chip-select cycle of its own, so each word costs its opcode byte as well.
double floor_seconds(const emu::PartInfo& part, uint64_t size, emu::Nanos spi_byte) {
    const emu::PartTimings& t = part.timings;
    const uint64_t sectors = (size + kSector - 1) / kSector;
    const uint64_t pages = (size + kPage - 1) / kPage;
    emu::Nanos busy = sectors * t.sector_erase;
    uint64_t spi_bytes = pages * kPageTransfer;  // the read-back
    if (part.has_word_program) {
        const uint64_t words = (size + 1) / 2;
        busy += words * t.word_program;
        spi_bytes += words * kWordTransfer;
    } else {
        busy += pages * t.page_program;
        spi_bytes += pages * kPageTransfer;
    }
    return static_cast<double>(busy + spi_bytes * spi_byte) / emu::kSecond;
}

void BM_DeviceTime(benchmark::State& state, const char* part_name, bool fast) {
    const size_t size = static_cast<size_t>(state.range(0));
    const emu::PartInfo* part = emu::find_part(part_name);
    if (part == nullptr || size > part->size_bytes) {
        state.SkipWithError("no such part, or the image does not fit");
        return;
    }
    const std::string path = write_image(size);
    emu::DeviceConfig config;
    config.part = part_name;
    double device_seconds = 0;
    for (auto _ : state) {
        emu::configure(config);
        int status;
        {
            QuietStdout quiet;
            std::vector<std::string> args = {"hsflash-emu", path, "0"};
            if (fast)
                args.insert(args.begin() + 1, "--fast");
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            status = hsflash_main(static_cast<int>(argv.size()), argv.data());
        }
        if (status != 0)
            state.SkipWithError("run failed");
        device_seconds = static_cast<double>(emu::clock().now()) / emu::kSecond;
    }
    const double floor = floor_seconds(*part, size, config.headstage.spi_byte_time);
    state.counters["device_s"] = device_seconds;
    state.counters["floor_s"] = floor;
    state.counters["x_floor"] = device_seconds / floor;
    unlink(path.c_str());
}

// --fast over a flash that already holds the image: the first --fast run of it, then the same
// run again, which reads each sector and leaves the ones that hold it as they were.
void BM_Reflash(benchmark::State& state, const char* part_name) {
    const size_t size = static_cast<size_t>(state.range(0));
    const emu::PartInfo* part = emu::find_part(part_name);
    if (part == nullptr || size > part->size_bytes) {
        state.SkipWithError("no such part, or the image does not fit");
        return;
    }
    const std::string path = write_image(size);
    const std::string flash = path + ".flash";
    emu::DeviceConfig config;
    config.part = part_name;
    config.image_path = flash;
    double seconds[2] = {0, 0};
    for (auto _ : state) {
        unlink(flash.c_str());
        for (double& run : seconds) {
            emu::configure(config);
            QuietStdout quiet;
            std::string args[] = {"hsflash-emu", "--fast", path, "0"};
            char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data()};
            if (hsflash_main(4, argv) != 0)
                state.SkipWithError("run failed");
            run = static_cast<double>(emu::clock().now()) / emu::kSecond;
        }
    }
    state.counters["first_s"] = seconds[0];
    state.counters["again_s"] = seconds[1];
    state.counters["x_first"] = seconds[1] / seconds[0];
    unlink(flash.c_str());
    unlink((flash + ".lock").c_str());
    unlink(path.c_str());
}

void sizes(benchmark::internal::Benchmark* b, int64_t largest) {
    for (int64_t size : {int64_t{1} << 20, int64_t{4} << 20, int64_t{16} << 20}) {
        if (size <= largest)
            b->Arg(size);
    }
    if (largest < (int64_t{1} << 20) * 4)
        b->Arg(largest);
    b->Iterations(1)->Unit(benchmark::kMillisecond);
}

#define DEVICE_TIME(label, part, largest)                                              \
    BENCHMARK_CAPTURE(BM_DeviceTime, label##_normal, part, false)->Apply([](auto* b) { \
        sizes(b, largest);                                                             \
    });                                                                                \
    BENCHMARK_CAPTURE(BM_DeviceTime, label##_fast, part, true)->Apply([](auto* b) {    \
        sizes(b, largest);                                                             \
    })

DEVICE_TIME(issi, "IS25LP128", int64_t{16} << 20);
DEVICE_TIME(micron, "N25Q128A13", int64_t{16} << 20);
// The family's largest part, with the same times, as far as 24-bit addresses reach.
DEVICE_TIME(micron256, "N25Q256A13", int64_t{4} << 20);
DEVICE_TIME(winbond, "W25Q16", int64_t{2} << 20);
DEVICE_TIME(sst, "SST25VF032B", int64_t{4} << 20);
DEVICE_TIME(sst064c, "SST25VF064C", int64_t{8} << 20);

BENCHMARK_CAPTURE(BM_Reflash, issi, "IS25LP128")
    ->Arg(4 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reflash, micron, "N25Q128A13")
    ->Arg(4 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reflash, winbond, "W25Q16")
    ->Arg(1 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reflash, sst, "SST25VF032B")
    ->Arg(4 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
