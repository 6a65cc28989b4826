// The provider as a separate program meets it: configured from HSFLASH_EMU, replaceable through
// LD_PRELOAD, exporting the seam only, and holding its image against a second run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/emu/emu_test_support.h"

extern char** environ;

namespace emu_test {
namespace {

struct ProbeRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the probe with HSFLASH_EMU and LD_PRELOAD as given (unset when empty), the rest of the
// environment inherited.
ProbeRun run_probe(const std::string& hsflash_emu, const std::string& preload = "") {
    std::vector<std::string> env;
    std::string asan = "verify_asan_link_order=0";
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        if (v.rfind("HSFLASH_EMU=", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = v.substr(13) + ":" + asan;
            continue;
        }
        env.push_back(v);
    }
    env.push_back("ASAN_OPTIONS=" + asan);
    if (!hsflash_emu.empty())
        env.push_back("HSFLASH_EMU=" + hsflash_emu);
    if (!preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    std::vector<char*> envp;
    for (std::string& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    char out_path[] = "/tmp/emu-probe-out-XXXXXX";
    char err_path[] = "/tmp/emu-probe-err-XXXXXX";
    int out_fd = mkstemp(out_path);
    int err_fd = mkstemp(err_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    char probe[] = EMU_PROBE_PATH;
    char* argv[] = {probe, nullptr};
    pid_t pid = 0;
    ProbeRun run;
    if (posix_spawn(&pid, probe, &actions, nullptr, argv, envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    std::remove(out_path);
    std::remove(err_path);
    return run;
}

TEST(Provider, ALibraryInLdPreloadTakesItsPlace) {
    ProbeRun plain = run_probe("");
    EXPECT_EQ(plain.out, "FT_OpenEx=0\nFT_Close=0\n") << plain.err;
    EXPECT_EQ(plain.err, "");

    // A bad setting too: the provider, loaded but replaced, must not read it at load time.
    ProbeRun preloaded = run_probe("foo=1", FAKE_SEAM_PATH);
    EXPECT_EQ(preloaded.exit_code, 0);
    EXPECT_EQ(preloaded.err, "fake-seam: FT_OpenEx\n");
    EXPECT_EQ(preloaded.out, "FT_OpenEx=2\n");
}

TEST(Provider, ExportsExactlyTheSeam) {
    FILE* nm = popen("nm -D --defined-only '" EMU_PROVIDER_PATH "'", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(names, (std::set<std::string>{
                         "FT_Close", "FT_CreateDeviceInfoList", "FT_GetDeviceInfoDetail",
                         "FT_GetQueueStatus", "FT_OpenEx", "FT_Purge", "FT_Read", "FT_SetBitMode",
                         "FT_SetChars", "FT_SetFlowControl", "FT_SetLatencyTimer", "FT_SetTimeouts",
                         "FT_SetUSBParameters", "FT_Write", "Platform_NowNs", "Platform_Sleep"}));
}

TEST(Provider, ReadsItsSettingsFromHsflashEmu) {
    struct Case {
        const char* setting;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"chip=W25Q16,busy_scale=0.5", "FT_OpenEx=0\nFT_Close=0\n", ""},
        {"chip=W25Q16;description=Other", "FT_OpenEx=2\n", ""},
        {"nodevice", "FT_OpenEx=2\n", ""},
        {"fault=open", "FT_OpenEx=3\n", ""},
        {"foo=1", "FT_OpenEx=2\n", "hsflash-emu: HSFLASH_EMU: unknown key 'foo'\n"},
        {"chip=W25Q99", "FT_OpenEx=2\n",
         "hsflash-emu: HSFLASH_EMU: unknown chip 'W25Q99' for key 'chip'\n"},
        {"ready_delay_ms=abc", "FT_OpenEx=2\n",
         "hsflash-emu: HSFLASH_EMU: bad value 'abc' for key 'ready_delay_ms' (expected "
         "milliseconds)\n"},
        {"trace=/nonexistent-dir/t.log", "FT_OpenEx=2\n",
         "hsflash-emu: cannot open trace file '/nonexistent-dir/t.log': No such file or "
         "directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ProbeRun run = run_probe(c.setting);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Provider, SecondRunCannotOpenAnImageInUse) {
    char dir[] = "/tmp/emu-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/flash.img";
    emu::DeviceConfig c = with_part("W25X40");
    c.image_path = image;
    emu::configure(c);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &h), FT_OK);

    ProbeRun second = run_probe("chip=W25X40;image=" + image);
    EXPECT_EQ(second.out, "FT_OpenEx=3\n");
    EXPECT_EQ(second.err, "hsflash-emu: image '" + image + "' is in use by another run\n");

    ASSERT_EQ(FT_Close(h), FT_OK);
    ProbeRun after = run_probe("chip=W25X40;image=" + image);
    EXPECT_EQ(after.out, "FT_OpenEx=0\nFT_Close=0\n") << after.err;

    std::remove(image.c_str());
    std::remove((image + ".lock").c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace emu_test
