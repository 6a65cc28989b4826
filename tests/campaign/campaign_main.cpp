// SPDX-License-Identifier: MIT
// The fault campaign: runs hsflash-emu over seeded scenarios in parallel and judges every run.
//
//   hsflash-campaign --exe build/default/hsflash-emu --seed 1 --count 1000 --jobs 8
//   hsflash-campaign --exe build/default/hsflash-emu --seed 1 --only 417 --keep   # one, in full
//
// Exit status: 0 when no run broke an invariant, 1 when one did, 2 for a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "tests/campaign/child_run.h"
#include "tests/campaign/scenario.h"

namespace fs = std::filesystem;
using namespace campaign;

namespace {

struct Settings {
    Options options;
    std::string exe;
    uint64_t first = 0;
    uint64_t count = 1000;
    std::optional<uint64_t> only;
    unsigned jobs = 8;
    int time_limit_ms = 60000;
    int silent_limit_ms = 1500;  // a run that is meant to retry for ever is stopped sooner
    std::string workdir;
    bool keep = false;
    std::string findings;  // violations are appended here too, as markdown
};

struct Totals {
    uint64_t scenarios = 0;
    uint64_t runs = 0;
    uint64_t faults = 0;
    uint64_t fired = 0;
    uint64_t silent_hangs = 0;
    uint64_t violations = 0;
    uint64_t by_status[3] = {};
    uint64_t stops = 0;         // scenarios with a signal or a closed standard output drawn
    uint64_t signals = 0;       // signals that went out while the run was on
    uint64_t stopped = 0;       // runs that ended with 128 + the signal
    uint64_t closed_out = 0;    // runs whose standard output was closed under them
    uint64_t bad_settings = 0;  // scenarios with an emulator setting that must be refused
};

std::mutex g_report_mutex;

constexpr uint64_t kShmNeeded = uint64_t{2} << 30;

std::optional<Bytes> read_file(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    Bytes bytes;
    if (fstat(fd, &info) == 0)
        bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    return bytes;
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string last_lines(const std::string& text, int count) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        --end;
    size_t start = end;
    for (int i = 0; i < count && start > 0; ++i) {
        const size_t nl = text.rfind('\n', start - 1);
        start = nl == std::string::npos ? 0 : nl;
    }
    if (start < end && text[start] == '\n')
        ++start;
    return text.substr(start, end - start);
}

std::string indent(const std::string& text) {
    std::string out = "    | ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    | ";
    }
    return out;
}

RunOutcome outcome_of(const ChildResult& c) {
    RunOutcome o;
    o.out_closed = c.out_closed;
    o.exited = c.exited;
    o.exit_code = c.exit_code;
    o.signal = c.signal;
    o.timed_out = c.timed_out;
    o.out = c.out;
    o.err = c.started ? c.err : "spawn failed: " + c.err;
    if (!c.started)
        o.exit_code = -1;
    return o;
}

struct ScenarioResult {
    std::vector<std::string> violations;
    uint32_t runs = 0;
    uint32_t faults = 0;
    uint32_t fired = 0;
    bool silent_hang = false;
    int status = -1;
    bool signal_sent = false;
    bool out_closed = false;
    std::string emu_text;
    std::vector<std::string> args;
    RunOutcome last;
};

// A run meant to retry for ever must first get to its silent transfer: a large image takes its
// time before that, the more so under the sanitizers on a loaded machine.
int silent_limit(const Settings& st, const Scenario& s) {
    constexpr uint32_t kBytesPerMs = 512;
    return std::min(st.time_limit_ms,
                    st.silent_limit_ms + static_cast<int>(s.image_size / kBytesPerMs));
}

ScenarioResult run_scenario(const Settings& st, const Scenario& s, const fs::path& dir) {
    ScenarioResult res;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const fs::path image = dir / "flash.img";
    const std::string chip = std::string("chip=") + s.part->name + ";image=" + image.string();

    if (s.prior == Prior::PreviousRun) {
        const Bytes previous = previous_image_bytes(s);
        write_file(dir / "previous.bit", previous);
        std::vector<std::string> args{(dir / "previous.bit").string()};
        if (s.previous_offset)
            args.push_back(*s.previous_offset);
        const ChildResult c = run_child(st.exe, args, {{"HSFLASH_EMU", chip}}, st.time_limit_ms);
        ++res.runs;
        const FlashState erased = flash_state(*s.part, std::nullopt);
        const FlashState left = flash_state(*s.part, read_file(image));
        const std::optional<int64_t> page =
            s.previous_offset ? std::optional<int64_t>(std::stoll(*s.previous_offset))
                              : std::nullopt;
        Judgement j =
            judge(*s.part, previous, page, false, false, {}, false, erased, left, outcome_of(c));
        for (const std::string& v : j.violations)
            res.violations.push_back("previous run: " + v);
    } else if (s.prior == Prior::RawDump || s.prior == Prior::Written) {
        write_file(image, prior_file(s));
    }
    std::optional<Bytes> prior = read_file(image);
    if (st.only && prior)  // kept for replaying the run by hand
        write_file(dir / "flash-before.img", *prior);
    const FlashState before = flash_state(*s.part, std::move(prior));

    Bytes bit;
    std::string bit_path;
    switch (s.bit_kind) {
        case BitFileKind::Regular:
            bit = image_bytes(s);
            bit_path = (dir / "design.bit").string();
            write_file(bit_path, bit);
            break;
        case BitFileKind::Missing:
            bit_path = (dir / "missing.bit").string();
            break;
        case BitFileKind::Directory:
            bit_path = (dir / "folder.bit").string();
            fs::create_directories(bit_path);
            break;
        case BitFileKind::DevNull:
            bit_path = "/dev/null";
            break;
    }
    for (const std::string& a : s.args)
        res.args.push_back(a == "{bit}" ? bit_path : a);
    res.emu_text = s.emu_text(image.string());
    ChildStop stop;
    stop.signal = stop_signal(s.stop);
    stop.after_us = s.stop_after_us;
    if (s.stop == Stop::ClosedOutput)
        stop.close_out_after = s.stop_after_bytes;
    const ChildResult c =
        run_child(st.exe, res.args, {{"HSFLASH_EMU", res.emu_text}},
                  s.silent_for_ever ? silent_limit(st, s) : st.time_limit_ms, stop);
    ++res.runs;
    res.signal_sent = c.signal_sent;
    res.out_closed = c.out_closed;
    const FlashState after = flash_state(*s.part, read_file(image));
    const bool refused =
        s.bit_kind != BitFileKind::Regular || bit.empty() || !s.bad_setting.empty();
    res.last = outcome_of(c);
    const Judgement j = judge(*s.part, bit, s.page, s.usage_error, refused, s.faults,
                              s.silent_for_ever, before, after, res.last, s.stop);
    res.violations.insert(res.violations.end(), j.violations.begin(), j.violations.end());
    res.faults = static_cast<uint32_t>(s.faults.size());
    res.fired = j.faults_fired;
    res.silent_hang = j.silent_hang;
    res.status = c.exited ? c.exit_code : -1;
    return res;
}

void report_violations(const Settings& st, const Scenario& s, const ScenarioResult& r) {
    std::lock_guard<std::mutex> lock(g_report_mutex);
    std::string text = "VIOLATION seed " + std::to_string(st.options.seed) + " scenario " +
                       std::to_string(s.index) + ": " + s.describe() + "\n";
    for (const std::string& v : r.violations)
        text += "  - " + v + "\n";
    text += "  status " + std::to_string(r.status) + "; last lines of standard output:\n" +
            indent(last_lines(r.last.out, 4)) + "\n";
    if (!r.last.err.empty())
        text += "  standard error:\n" + indent(last_lines(r.last.err, 4)) + "\n";
    text += "  again: hsflash-campaign --exe " + st.exe + " --seed " +
            std::to_string(st.options.seed) + " --only " + std::to_string(s.index) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (!st.findings.empty()) {
        std::ofstream f(st.findings, std::ios::app);
        f << "\n### seed " << st.options.seed << " scenario " << s.index << "\n\n```\n"
          << text << "```\n";
    }
}

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "hsflash-campaign: %s\n"
                 "usage: hsflash-campaign --exe PATH [--seed N] [--count N] [--first N] "
                 "[--only N] [--jobs N]\n"
                 "       [--time-limit-ms N] [--silent-limit-ms N] [--max-image BYTES] "
                 "[--no-usage-cases]\n"
                 "       [--no-lost-reply] [--no-stops] [--no-bad-settings] [--busy-item TEXT] "
                 "[--workdir DIR]\n"
                 "       [--keep] [--findings FILE]\n",
                 message);
    std::exit(2);
}

uint64_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        usage((std::string("not a number: '") + text + "'").c_str());
    return v;
}

Settings parse(int argc, char** argv) {
    Settings st;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--exe")
            st.exe = value();
        else if (a == "--seed")
            st.options.seed = number(value());
        else if (a == "--count")
            st.count = number(value());
        else if (a == "--first")
            st.first = number(value());
        else if (a == "--only")
            st.only = number(value());
        else if (a == "--jobs")
            st.jobs = static_cast<unsigned>(std::max<uint64_t>(1, number(value())));
        else if (a == "--time-limit-ms")
            st.time_limit_ms = static_cast<int>(number(value()));
        else if (a == "--silent-limit-ms")
            st.silent_limit_ms = static_cast<int>(number(value()));
        else if (a == "--max-image")
            st.options.max_image = static_cast<uint32_t>(number(value()));
        else if (a == "--no-usage-cases")
            st.options.usage_cases = false;
        else if (a == "--no-lost-reply")
            st.options.lost_reply = false;
        else if (a == "--no-stops")
            st.options.stops = false;
        else if (a == "--no-bad-settings")
            st.options.bad_settings = false;
        else if (a == "--busy-item")
            st.options.extra_busy_items.push_back(value());
        else if (a == "--workdir")
            st.workdir = value();
        else if (a == "--keep")
            st.keep = true;
        else if (a == "--findings")
            st.findings = value();
        else
            usage(("unknown option '" + a + "'").c_str());
    }
    if (st.exe.empty())
        usage("--exe is needed");
    st.exe = fs::absolute(st.exe).string();
    return st;
}

// A folder of its own, on tmpfs where there is room: every run saves the whole flash image.
fs::path make_workdir(const Settings& st) {
    std::string base = st.workdir;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp != nullptr ? tmp : "/tmp";
        // Eight runs at a time each hold two images of up to 32 MiB; a container's small
        // /dev/shm would fill up.
        // tmpfs lives in memory, so there must be room in both.
        struct statvfs shm {};
        const uint64_t free_memory = static_cast<uint64_t>(sysconf(_SC_AVPHYS_PAGES)) *
                                     static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        if (statvfs("/dev/shm", &shm) == 0 &&
            static_cast<uint64_t>(shm.f_bavail) * shm.f_frsize >= kShmNeeded &&
            free_memory >= kShmNeeded)
            base = "/dev/shm";
    }
    std::string templ = (fs::path(base) / "hsflash-campaign.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        std::perror("hsflash-campaign: mkdtemp");
        std::exit(2);
    }
    return templ;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings st = parse(argc, argv);
    const fs::path work = make_workdir(st);
    const auto started = std::chrono::steady_clock::now();

    if (st.only) {
        const Scenario s = make_scenario(st.options, *st.only);
        const ScenarioResult r = run_scenario(st, s, work / "run");
        std::printf("scenario %llu: %s\nHSFLASH_EMU='%s'\ncommand:",
                    static_cast<unsigned long long>(*st.only), s.describe().c_str(),
                    r.emu_text.c_str());
        for (const std::string& a : r.args)
            std::printf(" '%s'", a.c_str());
        std::printf("\nstatus %d%s\n--- standard output ---\n%s--- standard error ---\n%s---\n",
                    r.status, r.last.timed_out ? " (time limit)" : "", r.last.out.c_str(),
                    r.last.err.c_str());
        for (const std::string& v : r.violations)
            std::printf("VIOLATION: %s\n", v.c_str());
        if (st.keep)
            std::printf("files kept in %s\n", (work / "run").c_str());
        else
            fs::remove_all(work);
        return r.violations.empty() ? 0 : 1;
    }

    std::atomic<uint64_t> next{st.first};
    std::mutex totals_mutex;
    Totals totals;
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < st.jobs; ++w) {
        workers.emplace_back([&, w] {
            // Not "w" + std::to_string(w): GCC 12 at -O3 reports a false overlap in that.
            std::string name = std::to_string(w);
            name.insert(name.begin(), 'w');
            const fs::path dir = work / name;
            for (;;) {
                const uint64_t i = next++;
                if (i >= st.first + st.count)
                    break;
                const Scenario s = make_scenario(st.options, i);
                const ScenarioResult r = run_scenario(st, s, dir);
                if (!r.violations.empty())
                    report_violations(st, s, r);
                std::lock_guard<std::mutex> lock(totals_mutex);
                ++totals.scenarios;
                totals.runs += r.runs;
                totals.faults += r.faults;
                totals.fired += r.fired;
                totals.silent_hangs += r.silent_hang ? 1 : 0;
                totals.violations += r.violations.size();
                if (r.status >= 0 && r.status <= 2)
                    ++totals.by_status[r.status];
                totals.stops += s.stop != Stop::None ? 1 : 0;
                totals.signals += r.signal_sent ? 1 : 0;
                totals.stopped += stop_signal(s.stop) != 0 && r.status == 128 + stop_signal(s.stop);
                totals.closed_out += r.out_closed ? 1 : 0;
                totals.bad_settings += s.bad_setting.empty() ? 0 : 1;
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    if (!st.keep)
        fs::remove_all(work);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "campaign seed %llu, scenarios %llu..%llu: %llu scenarios, %llu runs, %llu faults drawn, "
        "%llu fired, %llu silent headstages stopped at the time limit, status 0/1/2: "
        "%llu/%llu/%llu, stops drawn %llu (signals sent %llu, runs ended by them %llu, standard "
        "outputs closed %llu), refused settings %llu, violations: %llu (%.1f s)\n",
        static_cast<unsigned long long>(st.options.seed), static_cast<unsigned long long>(st.first),
        static_cast<unsigned long long>(st.first + st.count - 1),
        static_cast<unsigned long long>(totals.scenarios),
        static_cast<unsigned long long>(totals.runs),
        static_cast<unsigned long long>(totals.faults),
        static_cast<unsigned long long>(totals.fired),
        static_cast<unsigned long long>(totals.silent_hangs),
        static_cast<unsigned long long>(totals.by_status[0]),
        static_cast<unsigned long long>(totals.by_status[1]),
        static_cast<unsigned long long>(totals.by_status[2]),
        static_cast<unsigned long long>(totals.stops),
        static_cast<unsigned long long>(totals.signals),
        static_cast<unsigned long long>(totals.stopped),
        static_cast<unsigned long long>(totals.closed_out),
        static_cast<unsigned long long>(totals.bad_settings),
        static_cast<unsigned long long>(totals.violations), seconds);
    return totals.violations == 0 ? 0 : 1;
}
