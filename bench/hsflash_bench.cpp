// SPDX-License-Identifier: MIT
// Host-side cost of whole programming runs and of one tunnel transfer. A whole run is the
// hsflash-emu executable as its own process, as a user runs it: its CPU time (user and system),
// its peak resident memory and, from the same run in-process, the modelled device time (what it
// would take on a real headstage with typical chips).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "bench/bench_support.h"
#include "link/link_state.h"
#include "link/spi_command.h"
#include "platform/emu/emulator.h"

namespace {

using bench_support::QuietStdout;
using bench_support::write_image;

constexpr int64_t kMiB = 1 << 20;
constexpr double kKiBPerMiB = 1024;

// The device time of the same run, in-process with no events kept; once per part and size.
double device_seconds(const char* part, const std::string& path, bool fast) {
    emu::DeviceConfig config;
    config.part = part;
    config.trace_keep = 0;
    emu::configure(config);
    QuietStdout quiet;
    std::vector<std::string> args = {"hsflash-emu", path, "0"};
    if (fast)
        args.insert(args.begin() + 1, "--fast");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    if (hsflash_main(static_cast<int>(argv.size()), argv.data()) != 0)
        return -1;
    return static_cast<double>(emu::clock().now()) / emu::kSecond;
}

struct ChildCost {
    bool ok = false;
    double cpu_seconds = 0;  // user + system
    long peak_kib = 0;
};

// The benchmark's own path, for the measuring step below.
std::string g_self;
constexpr char kMeasureFlag[] = "--measure-child";

// A child's peak memory as wait4 reports it starts from the memory of the process it was forked
// from, and a process keeps its peak across exec: spawned from this (large) process, every run
// would report at least this process's size. So a run is measured by a fresh copy of this
// program, small at start, which forks it, waits and prints "CPU-SECONDS PEAK-KIB STATUS".
int measure_child(char** argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 1;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::printf("%.6f %ld %d\n", seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

// One run of the executable with HSFLASH_EMU="chip=PART", its output to /dev/null.
ChildCost run_child(const char* part, const std::string& path, bool fast) {
    setenv("HSFLASH_EMU", (std::string("chip=") + part).c_str(), 1);
    const std::string command = "'" + g_self + "' " + kMeasureFlag + " '" + HSFLASH_EMU_PATH + "'" +
                                (fast ? " --fast" : "") + " '" + path + "' 0";
    ChildCost cost;
    FILE* measured = popen(command.c_str(), "r");
    if (measured == nullptr)
        return cost;
    int exit_status = -1;
    const bool read =
        std::fscanf(measured, "%lf %ld %d", &cost.cpu_seconds, &cost.peak_kib, &exit_status) == 3;
    pclose(measured);
    cost.ok = read && exit_status == 0;
    return cost;
}

void BM_WholeRun(benchmark::State& state, const char* part_name, bool fast) {
    const size_t size = static_cast<size_t>(state.range(0));
    const emu::PartInfo* part = emu::find_part(part_name);
    if (part == nullptr || size > part->size_bytes) {
        state.SkipWithError("no such part, or the image does not fit");
        return;
    }
    const std::string path = write_image(size);
    const double device = device_seconds(part_name, path, fast);
    double cpu_total = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        const ChildCost cost = run_child(part_name, path, fast);
        if (!cost.ok) {
            state.SkipWithError("run failed");
            break;
        }
        state.SetIterationTime(cost.cpu_seconds);
        cpu_total += cost.cpu_seconds;
        peak_kib = std::max(peak_kib, cost.peak_kib);
    }
    unlink(path.c_str());
    const double bound_mib = static_cast<double>(part->size_bytes + size) / kMiB + 16;
    state.counters["cpu_s"] = cpu_total / static_cast<double>(state.iterations());
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / kKiBPerMiB;
    state.counters["bound_MiB"] = bound_mib;  // chip + image + 16 MiB
    state.counters["device_s"] = device;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// 1, 4 and 16 MiB where the part holds them, else its whole size.
void sizes(benchmark::internal::Benchmark* b, int64_t largest) {
    for (int64_t size : {kMiB, 4 * kMiB, 16 * kMiB}) {
        if (size <= largest)
            b->Arg(size);
    }
    if (largest < 4 * kMiB && largest > kMiB)
        b->Arg(largest);
    b->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
}

#define WHOLE_RUN(label, part, largest)                                                            \
    BENCHMARK_CAPTURE(BM_WholeRun, label, part, false)->Apply([](auto* b) { sizes(b, largest); }); \
    BENCHMARK_CAPTURE(BM_WholeRun, label##_fast, part, true)->Apply([](auto* b) {                  \
        sizes(b, largest);                                                                         \
    })

WHOLE_RUN(issi, "IS25LP128", 16 * kMiB);
WHOLE_RUN(micron, "N25Q128A13", 16 * kMiB);
WHOLE_RUN(winbond, "W25Q16", 2 * kMiB);
WHOLE_RUN(sst, "SST25VF032B", 4 * kMiB);
WHOLE_RUN(sst064c, "SST25VF064C", 8 * kMiB);

// One page read through the whole tunnel with the trace off, as in a run of the executable:
// frame, emulated FIFO, firmware, chip, reply.
void BM_PageReadTransfer(benchmark::State& state) {
    emu::DeviceConfig config;
    config.trace_keep = 0;
    emu::configure(config);
    {
        QuietStdout quiet;
        if (Link_Open() != LinkOpenResult::Ready || !Link_SendProgrammingCommand()) {
            state.SkipWithError("emulated device not ready");
            return;
        }
        Link_WaitForHeadstage();
    }
    uint8_t cmd[260] = {0x03, 0x00, 0x10, 0x00};
    uint8_t resp[260];
    for (auto _ : state) {
        Spi_Command(cmd, resp, sizeof cmd);
        benchmark::DoNotOptimize(resp);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 256));
    Link_Close();
}
BENCHMARK(BM_PageReadTransfer);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == kMeasureFlag)
        return measure_child(argv + 2);
    g_self = argv[0];
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
