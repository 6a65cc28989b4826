// SPDX-License-Identifier: MIT
// hsflash itself, unmodified, as a child process: the real libftdi1 and libusb under it talk to
// the FT2232H modelled at the USB level, with the emulator's headstage firmware and flash part
// behind the FIFO. The same run of hsflash-emu (the in-process emulated bridge) is the reference:
// both must print the same console text and leave the same flash.
//
// The headstage runs on its virtual clock, moved forward to the real time elapsed since the model
// started whenever the host's bytes reach it or it is asked for bytes: hsflash sleeps in real
// time, so the chip's busy periods must pass in real time too. The firmware may run its clock
// ahead (SPI bytes, waits it makes itself); its replies then reach the host when real time
// catches up. Busy times are scaled down so that a run takes well under a second of waiting.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/emu/flash_chip.h"
#include "platform/emu/headstage.h"
#include "platform/emu/virtual_clock.h"
#include "tests/ftdi/child_process.h"
#include "tests/ftdi/ft2232h_model.h"

namespace ftdi_test {
namespace {

constexpr double kBusyScale = 0.01;
constexpr uint8_t kErased = 0xFF;
const auto kRunLimit = std::chrono::seconds(60);

class HeadstagePeer : public FifoPeer {
  public:
    explicit HeadstagePeer(const emu::PartInfo& part)
        : start_(std::chrono::steady_clock::now()),
          chip_(part, clock_),
          headstage_(chip_, clock_, emu::HeadstageConfig{}) {
        std::fill(chip_.memory().begin(), chip_.memory().end(), kErased);
        chip_.set_nv_state(emu::ChipNvState{});
        chip_.set_busy_scale(kBusyScale);
        chip_.power_cycle();
        headstage_.reset();
    }

    // The device goes away once the firmware has carried out this many frames. Set before the
    // model starts serving the host.
    void unplug_after_frames(uint32_t frames) { unplug_after_ = frames; }
    // The headstage takes the programming command but never answers it.
    void never_ready() { never_ready_ = true; }

    void from_host(std::span<const uint8_t> bytes) override {
        sync();
        if (!never_ready_)
            headstage_.receive(bytes);
    }
    bool wants_unplug() const override {
        return unplug_after_ != 0 && headstage_.frames_run() >= unplug_after_;
    }
    size_t to_host(uint8_t* out, size_t max) override {
        sync();
        return headstage_.take(out, max, clock_.now());
    }
    void purge_to_host() override { headstage_.drop_output(); }

    // Only after the child has finished: the model thread no longer touches the chip.
    const emu::FlashChip& chip() const { return chip_; }

  private:
    void sync() {
        auto elapsed = std::chrono::steady_clock::now() - start_;
        clock_.advance_to(static_cast<emu::Nanos>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    }

    std::chrono::steady_clock::time_point start_;
    emu::VirtualClock clock_;
    emu::FlashChip chip_;
    emu::Headstage headstage_;
    uint32_t unplug_after_ = 0;  // 0: never
    bool never_ready_ = false;
};

std::vector<unsigned char> bit_image(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 131 + 17) ^ (i >> 8));
    return v;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe(const ChildResult& r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" +
           r.err;
}

struct ChipCase {
    const char* part;
    const char* page_offset;  // empty: the default start page
};

void PrintTo(const ChipCase& c, std::ostream* os) {
    *os << c.part << (*c.page_offset != '\0' ? std::string(" at page ") + c.page_offset : "");
}

class RealStackRun : public testing::TestWithParam<ChipCase> {};

TEST_P(RealStackRun, ProgramsVerifiesAndProtectsLikeTheEmulatedBridge) {
    const ChipCase& c = GetParam();
    const emu::PartInfo* part = emu::find_part(c.part);
    ASSERT_NE(part, nullptr) << c.part;
    // Two pages and a bit: full pages, a closing partial page, and one erase sector.
    TempFile bit_file(bit_image(2 * 256 + 77));
    std::vector<std::string> args = {HSFLASH_EXE, bit_file.path()};
    if (*c.page_offset != '\0')
        args.push_back(c.page_offset);

    auto peer = std::make_shared<HeadstagePeer>(*part);
    ChildResult usb;
    {
        Ft2232hModel model({}, peer);
        usb = run_child(args, {}, {}, kRunLimit);
    }
    ASSERT_FALSE(usb.timed_out) << describe(usb);

    // The reference: hsflash-emu on the same part, from an erased chip, same busy scale.
    TempFile placeholder({});
    std::string image_path = placeholder.path() + ".img";
    args[0] = HSFLASH_EMU_EXE;
    std::string emu_config = std::string("chip=") + c.part + ";image=" + image_path +
                             ";busy_scale=" + std::to_string(kBusyScale);
    ChildResult reference =
        run_child(args, {"HSFLASH_EMU=" + emu_config}, {"LD_PRELOAD", "UMOCKDEV_DIR"}, kRunLimit);
    std::vector<uint8_t> reference_image = file_bytes(image_path);
    std::remove(image_path.c_str());
    std::remove((image_path + ".lock").c_str());
    ASSERT_EQ(reference.exit_code, 0) << describe(reference);

    EXPECT_EQ(usb.exit_code, 0) << describe(usb);
    EXPECT_EQ(usb.out, reference.out);
    EXPECT_NE(usb.out.find("Pass"), std::string::npos) << usb.out;

    const std::vector<uint8_t>& flash = peer->chip().memory();
    ASSERT_GE(reference_image.size(), flash.size() + 18);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), reference_image.begin()))
        << "flash contents differ from the emulated run";
    // The image trailer keeps the non-volatile status (protection bits) and function register.
    emu::ChipNvState nv = peer->chip().nv_state();
    EXPECT_EQ(nv.status, reference_image[flash.size() + 16]);
    EXPECT_EQ(nv.function_register, reference_image[flash.size() + 17]);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, RealStackRun,
    testing::Values(ChipCase{"IS25LP128", ""}, ChipCase{"N25Q128A13", ""}, ChipCase{"W25Q16", ""},
                    ChipCase{"SST25VF016B", ""},
                    ChipCase{"IS25LP128", "0"}),  // page 0: protection cleared, then set again
    [](const testing::TestParamInfo<ChipCase>& info) {
        return std::string(info.param.part) + (*info.param.page_offset ? "_AtPage0" : "");
    });

TEST(RealStackUnplug, ADeviceGoneMidRunShowsAsFailedTransfersAndExitStatusOne) {
    auto peer = std::make_shared<HeadstagePeer>(*emu::find_part("IS25LP128"));
    // Past identification and the first checks, inside the erase.
    peer->unplug_after_frames(6);
    TempFile bit_file(bit_image(3 * 256));
    ChildResult usb;
    {
        Ft2232hModel model({}, peer);
        usb = run_child({HSFLASH_EXE, bit_file.path()}, {}, {}, kRunLimit);
    }
    ASSERT_FALSE(usb.timed_out) << describe(usb);
    EXPECT_EQ(usb.exit_code, 1) << describe(usb);
    EXPECT_NE(usb.out.find("Headstage detected\n"), std::string::npos) << usb.out;
    EXPECT_TRUE(usb.out.find("FT_Write() did not succeed!\n") != std::string::npos ||
                usb.out.find("FT_Read() did not succeed!\n") != std::string::npos)
        << usb.out;
    EXPECT_EQ(usb.out.find("Pass"), std::string::npos) << usb.out;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The headstage wait has no limit, so these runs are stopped from outside. What they cost the
// host is printed for the README; the bound is for the unplugged wait, which spun at full speed
// when every failed poll returned at once.
TEST(RealStackHandshakeWait, AWaitThatNeverEndsCostsLittleHostTimeOnceTheBridgeIsGone) {
    struct Case {
        const char* name;
        size_t unplug_after_fifo_bytes;
    };
    const Case cases[] = {
        {"headstage silent, bridge idle", SIZE_MAX},
        {"bridge unplugged after the programming command", 3},
    };
    const auto wall = std::chrono::milliseconds(1500);
    TempFile bit_file(bit_image(256));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelConfig config;
        config.unplug_after_fifo_bytes = c.unplug_after_fifo_bytes;
        auto peer = std::make_shared<HeadstagePeer>(*emu::find_part("IS25LP128"));
        peer->never_ready();
        ChildResult usb;
        double model_cpu = 0;
        {
            Ft2232hModel model(config, peer);
            double before = process_cpu_seconds();
            usb = run_child({HSFLASH_EXE, bit_file.path()}, {}, {}, wall);
            model_cpu = process_cpu_seconds() - before;
        }
        EXPECT_TRUE(usb.timed_out) << describe(usb);
        EXPECT_EQ(usb.out,
                  "Sending headstage programming command... \n\nWaiting for headstage...\n");
        std::printf("[ host CPU ] %s: hsflash %.0f%%, model %.0f%% of %.1f s\n", c.name,
                    100 * usb.cpu_seconds / 1.5, 100 * model_cpu / 1.5, 1.5);
        // Under the model every failed poll also costs the model's thread a round trip.
        if (c.unplug_after_fifo_bytes != SIZE_MAX) {
            EXPECT_LT(usb.cpu_seconds + model_cpu, 0.25 * 1.5);
        }
    }
}

TEST(RealStackBridges, ListThenFlashTheOneChosenBySerialAndLeaveTheOtherAlone) {
    const emu::PartInfo& part = *emu::find_part("W25Q16");
    auto first = std::make_shared<HeadstagePeer>(part);
    auto second = std::make_shared<HeadstagePeer>(part);
    ModelConfig a;
    a.serial = "HS000001";
    a.port = 1;
    ModelConfig b;
    b.serial = "HS000002";
    b.port = 2;
    TempFile bit_file(bit_image(2 * 256 + 77));
    ChildResult list;
    ChildResult chosen;
    {
        Ft2232hModel model_a(a, first);
        Ft2232hModel model_b(b, second);
        list = run_child({HSFLASH_EXE, "--list"}, {}, {}, kRunLimit);
        chosen =
            run_child({HSFLASH_EXE, "--serial", "HS000002", bit_file.path()}, {}, {}, kRunLimit);
    }
    EXPECT_EQ(list.exit_code, 0) << describe(list);
    // The bus order decides the order of the lines; each line stands as it is.
    const std::string line_a = "HS000001 1-1 free\n";
    const std::string line_b = "HS000002 1-2 free\n";
    EXPECT_TRUE(list.out == line_a + line_b || list.out == line_b + line_a) << list.out;
    EXPECT_EQ(list.err, "");

    EXPECT_EQ(chosen.exit_code, 0) << describe(chosen);
    EXPECT_EQ(chosen.err, "");
    const std::vector<uint8_t> bits = bit_image(2 * 256 + 77);
    constexpr size_t kDefaultStart = 0x80000;
    const std::vector<uint8_t>& written = second->chip().memory();
    EXPECT_TRUE(std::equal(bits.begin(), bits.end(), written.begin() + kDefaultStart));
    const std::vector<uint8_t>& untouched = first->chip().memory();
    EXPECT_TRUE(
        std::all_of(untouched.begin(), untouched.end(), [](uint8_t v) { return v == kErased; }));
}

}  // namespace
}  // namespace ftdi_test
