// SPDX-License-Identifier: MIT
// Several bridges on one host, the whole run in-process: --list, --serial, and a run without
// --serial when more than one bridge matches. The executable exports its symbols, so the
// program finds the emulator's listing calls the way it finds a provider's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/emu/emulator.h"
#include "platform/emu/os_files.h"
#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::run_hsflash_as_is;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

constexpr uint32_t kDefaultStart = 0x80000;  // page 2048 on a 2 MiB part

emu::DeviceConfig bridge(const char* serial, const char* description = "Morvalentics MCU A") {
    emu::DeviceConfig c;
    c.serial = serial;
    c.description = description;
    c.part = "W25Q16";
    return c;
}

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < emu::bridge_count(); ++i) {
        emu::select_bridge(i);
        for (const emu::TraceEvent& e : emu::calls())
            names.push_back(e.name);
    }
    return names;
}

bool holds_image(size_t index, const Bytes& bytes) {
    emu::select_bridge(index);
    const std::vector<uint8_t>& memory = emu::chip().memory();
    return std::equal(bytes.begin(), bytes.end(), memory.begin() + kDefaultStart);
}

// Another process's hold on a bridge: the lock the emulator keeps beside an open image.
class ImageHold {
  public:
    explicit ImageHold(const std::string& image) {
        fd_ = open((image + ".lock").c_str(), O_RDWR | O_CREAT | O_BINARY | O_CLOEXEC, 0644);
        held_ = fd_ >= 0 && lock_image(fd_);
    }
    ~ImageHold() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

class Bridges : public ::testing::Test {
  protected:
    TempFile file_{pattern(3000)};
};

TEST_F(Bridges, ListShowsEachHeadstageBridgeWithLocationAndWhetherItIsInUse) {
    emu::DeviceConfig busy = bridge("HS000003");
    busy.image_path = file_.dir() + "/hs3.img";
    emu::DeviceConfig absent = bridge("HS000004");
    absent.description.reset();
    const struct {
        const char* name;
        std::vector<emu::DeviceConfig> bridges;
        const char* out;
        const char* err;
    } cases[] = {
        {"none attached",
         {absent},
         "",
         "hsflash-emu: no bridge \"Morvalentics MCU A\" is attached\n"},
        {"one", {bridge("HS000001")}, "HS000001 1-1 free\n", ""},
        {"several, another product skipped, one not plugged in",
         {bridge("HS000001"), bridge("XX000009", "Other MCU A"), absent, bridge("HS000002")},
         "HS000001 1-1 free\nHS000002 1-4 free\n",
         ""},
        {"one open in another process",
         {bridge("HS000001"), busy},
         "HS000001 1-1 free\nHS000003 1-2 busy\n",
         ""},
    };
    ImageHold other(busy.image_path);
    ASSERT_TRUE(other.held());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::configure_bridges(c.bridges);
        RunResult r = run_hsflash_as_is({"--list"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        // Nothing is opened, so nothing is sent to any bridge.
        for (const std::string& name : call_names()) {
            EXPECT_TRUE(name == "FT_CreateDeviceInfoList" || name == "FT_GetDeviceInfoDetail")
                << name;
        }
    }
}

TEST_F(Bridges, SerialChoosesTheBridgeAndLeavesTheOthersAlone) {
    emu::configure_bridges({bridge("HS000001"), bridge("HS000002"), bridge("HS000003")});
    RunResult chosen = run_hsflash_as_is({"--serial", "HS000002", file_.path()});
    EXPECT_EQ(chosen.status, 0) << chosen.out;
    EXPECT_EQ(chosen.err, "");
    const Bytes image = pattern(3000);
    EXPECT_TRUE(holds_image(1, image));
    EXPECT_FALSE(holds_image(0, image));
    EXPECT_FALSE(holds_image(2, image));
    emu::select_bridge(1);
    const std::vector<emu::TraceEvent> calls = emu::calls();
    std::vector<emu::TraceEvent> opens;
    for (const emu::TraceEvent& e : calls) {
        if (e.name == "FT_OpenEx")
            opens.push_back(e);
    }
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].text, "HS000002A") << "D2XX's listed form carries the channel letter";
    EXPECT_EQ(opens[0].args, std::vector<uint64_t>{1});
}

TEST_F(Bridges, SerialThatIsNotAttachedIsTheOpenFailureAndNamesTheAttachedOnes) {
    emu::DeviceConfig other = bridge("XX000009", "Other MCU A");
    const struct {
        const char* name;
        std::vector<emu::DeviceConfig> bridges;
        const char* serial;
        const char* attached;
        const char* others;  // the line naming FT2232H bridges with another description
    } cases[] = {
        {"unknown serial",
         {bridge("HS000001"), bridge("HS000002")},
         "HS000007",
         "HS000001, HS000002",
         ""},
        {"serial of another product", {bridge("HS000001"), other}, "XX000009", "HS000001", ""},
        {"none attached",
         {other},
         "HS000001",
         "none",
         "hsflash-emu: no bridge \"Morvalentics MCU A\" was found, but FT2232H bridges "
         "(0403:6010) were: \"Other MCU\" serial number XX000009; a new bridge keeps FTDI's "
         "product string until its EEPROM is set up (README, Real hardware: The bridge's "
         "EEPROM)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::configure_bridges(c.bridges);
        RunResult r = run_hsflash_as_is({"--serial", c.serial, file_.path()});
        EXPECT_EQ(r.out, "Can't open FT2232H device! \n");
        EXPECT_EQ(r.err, std::string("hsflash-emu: no bridge \"Morvalentics MCU A\" with serial "
                                     "number ") +
                             c.serial + " is attached; attached: " + c.attached + "\n" + c.others);
        EXPECT_EQ(r.status, 1);
        for (const std::string& name : call_names())
            EXPECT_NE(name, "FT_OpenEx") << "a serial that is not listed is not opened";
    }
}

TEST_F(Bridges, BusyBridgeIsAnAddedLineNotAWait) {
    emu::DeviceConfig busy = bridge("HS000002");
    busy.image_path = file_.dir() + "/hs2.img";
    emu::configure_bridges({bridge("HS000001"), busy});
    ImageHold other(busy.image_path);
    ASSERT_TRUE(other.held());
    RunResult r = run_hsflash_as_is({"--serial", "HS000002", file_.path()});
    EXPECT_EQ(r.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(r.err, "hsflash-emu: image '" + busy.image_path +
                         "' is in use by another run\n"
                         "hsflash-emu: the bridge with serial number HS000002 is open in another "
                         "process\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Bridges, WithoutSerialTheFirstMatchIsTakenAsAlwaysAndTheChoiceIsSaid) {
    emu::configure_bridges({bridge("HS000005"), bridge("HS000006")});
    RunResult r = run_hsflash_as_is({file_.path()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err,
              "hsflash-emu: 2 bridges \"Morvalentics MCU A\" are attached; opening the one with "
              "serial number HS000005 (--serial chooses)\n");
    EXPECT_TRUE(holds_image(0, pattern(3000)));
    // The run itself is the single-bridge run: opened by description first, and no listing.
    emu::select_bridge(0);
    ASSERT_FALSE(emu::calls().empty());
    EXPECT_EQ(emu::calls()[0].name, "FT_OpenEx");
    EXPECT_EQ(emu::calls()[0].text, "Morvalentics MCU A");
    for (const std::string& name : call_names()) {
        EXPECT_NE(name, "FT_CreateDeviceInfoList");
        EXPECT_NE(name, "FT_GetDeviceInfoDetail");
    }
}

TEST_F(Bridges, ListingTakesNoFileAndSerialNeedsAValue) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--list", "x.bit"}, "hsflash-emu: option '--list' takes no bit file and no '--serial'\n"},
        {{"--list", "--serial", "HS1"},
         "hsflash-emu: option '--list' takes no bit file and no '--serial'\n"},
        {{"x.bit", "--serial"}, "hsflash-emu: option '--serial' needs a value\n"},
        {{"--serial", "", "x.bit"}, "hsflash-emu: option '--serial' needs a serial number\n"},
        {{"--serial", "HS1", "--serial", "HS2", "x.bit"},
         "hsflash-emu: option '--serial' is given twice\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        emu::configure_bridges({bridge("HS000001")});
        RunResult r = run_hsflash_as_is(c.args);
        EXPECT_EQ(r.err,
                  std::string(c.err) + "hsflash-emu: 'hsflash-emu --help' lists the options\n");
        EXPECT_EQ(r.out, "Usage: program <bit file> [page offset]\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(call_names().empty());
    }
}

// FTDI's own library lists a device that another process holds with the "opened" flag and
// empty strings; such an entry may be a headstage bridge and is kept.
TEST_F(Bridges, BusyBridgeListedWithoutItsStringsIsKept) {
    emu::DeviceConfig busy = bridge("HS000003");
    busy.image_path = file_.dir() + "/hs3.img";
    busy.busy_listed_blank = true;
    ImageHold other(busy.image_path);
    ASSERT_TRUE(other.held());

    emu::configure_bridges({bridge("HS000001"), busy});
    RunResult list = run_hsflash_as_is({"--list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "HS000001 1-1 free\nunknown - busy\n");
    EXPECT_EQ(list.err,
              "hsflash-emu: 1 FT2232H channel is open in another process, and FTDI's library "
              "lists it without description or serial number ('unknown'): it may be a headstage "
              "bridge\n");

    emu::configure_bridges({bridge("HS000001"), busy});
    RunResult run = run_hsflash_as_is({"--serial", "HS000003", file_.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(run.err,
              "hsflash-emu: no bridge \"Morvalentics MCU A\" with serial number HS000003 is "
              "attached; attached: HS000001, 1 open in another process whose serial number the "
              "listing does not show\n");
}

// A bridge whose EEPROM was never set up answers to FTDI's product string: the open and the
// listing say that it is there.
TEST_F(Bridges, FactoryFreshBridgeIsNamedWhenNoneMatched) {
    const char* kFresh =
        "hsflash-emu: no bridge \"Morvalentics MCU A\" was found, but FT2232H bridges "
        "(0403:6010) were: \"Dual RS232-HS\" serial number FT7XQ2AB, \"Dual RS232-HS\" "
        "serial number FT7XQ2AC; a new bridge keeps FTDI's product string until its EEPROM is "
        "set up (README, Real hardware: The bridge's EEPROM)\n";
    const std::vector<emu::DeviceConfig> fresh = {bridge("FT7XQ2AB", "Dual RS232-HS A"),
                                                  bridge("FT7XQ2AC", "Dual RS232-HS A")};
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* out;
        std::string err;
    } cases[] = {
        {"a run", {file_.path()}, "Can't open FT2232H device! \n", kFresh},
        {"a probe", {"--probe"}, "Can't open FT2232H device! \n", kFresh},
        {"the listing",
         {"--list"},
         "",
         std::string("hsflash-emu: no bridge \"Morvalentics MCU A\" is attached\n") + kFresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::configure_bridges(fresh);
        RunResult r = run_hsflash_as_is(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        for (const std::string& name : call_names())
            EXPECT_TRUE(name == "FT_OpenEx" || name.starts_with("FT_CreateDeviceInfoList") ||
                        name.starts_with("FT_GetDeviceInfoDetail"))
                << name << ": nothing is opened";
    }
    // With a headstage bridge attached the others are none of its business.
    emu::configure_bridges({fresh[0], bridge("HS000001")});
    RunResult list = run_hsflash_as_is({"--list"});
    EXPECT_EQ(list.out, "HS000001 1-2 free\n");
    EXPECT_EQ(list.err, "");
}

}  // namespace
