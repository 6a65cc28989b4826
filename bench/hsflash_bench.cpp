// Host-side cost of programming runs against the emulated headstage, and of one tunnel transfer.
// The counters also report the modelled hardware time of a run ("virtual_s"), which is what the
// same run would take on a real headstage.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"
#include "link/link_state.h"
#include "link/spi_command.h"
#include "platform/emu/emulator.h"

namespace {

// Console output of the runs goes to /dev/null; the benchmark library prints on stderr.
class QuietStdout {
  public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        fflush(stdout);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

std::string write_image(size_t size) {
    std::string path =
        "/tmp/hsflash-bench-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".bit";
    FILE* f = fopen(path.c_str(), "wb");
    for (size_t i = 0; i < size; ++i)
        fputc(static_cast<int>((i * 131u + 7u) & 0xFF), f);
    fclose(f);
    return path;
}

void BM_ProgramRun(benchmark::State& state, const char* part) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string path = write_image(size);
    emu::DeviceConfig config;
    config.part = part;
    config.busy_scale = 1.0;
    double virtual_seconds = 0;
    for (auto _ : state) {
        emu::configure(config);
        int status;
        {
            QuietStdout quiet;
            std::vector<std::string> args = {"hsflash-emu", path, "0"};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            status = hsflash_main(static_cast<int>(argv.size()), argv.data());
        }
        if (status != 0)
            state.SkipWithError("run failed");
        virtual_seconds = static_cast<double>(emu::clock().now()) / emu::kSecond;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["virtual_s"] = virtual_seconds;
    unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_ProgramRun, issi, "IS25LP128")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgramRun, micron, "N25Q128A13")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgramRun, sst, "SST25VF016B")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// One page read through the whole tunnel: frame, emulated FIFO, firmware, chip, reply.
void BM_PageReadTransfer(benchmark::State& state) {
    emu::configure(emu::DeviceConfig{});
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

BENCHMARK_MAIN();
