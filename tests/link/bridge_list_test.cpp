// SPDX-License-Identifier: MIT
// The bridge listing and --serial: which listed entries are headstage bridges, the location
// text, and the open by serial number, which names an unknown serial without touching a bridge.
#include "link/bridge_list.h"

#include <string>
#include <vector>

#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

emu::DeviceConfig bridge(const char* description, const char* serial) {
    emu::DeviceConfig config;
    config.description = description;
    config.serial = serial;
    return config;
}

uint32_t location_of_port(uint32_t port) {
    return 1u << 24 | port << 20;  // bus 1, as the emulator places its bridges
}

class BridgeListTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        emu::configure_bridges(
            {bridge("Morvalentics MCU A", "HS000001"), bridge("Dual RS232-HS A", "FT4XYZ"),
             bridge("Morvalentics MCU B", "HS000001"), bridge("Morvalentics MCU A", "HS000002")});
    }
    void TearDown() override {
        for (FT_HANDLE h : opened_)
            FT_Close(h);
        Link_SelectSerial(nullptr);
        LinkTest::TearDown();
    }
    FT_STATUS open_selected(const char* serial) {
        Link_SelectSerial(serial);
        FT_HANDLE handle = nullptr;
        FT_STATUS status = FT_OK;
        console_of([&] { status = Link_OpenSelected(&handle); });
        if (status == FT_OK)
            opened_.push_back(handle);
        return status;
    }
    // Every FT_OpenEx any bridge saw.
    static size_t opens() {
        size_t n = 0;
        const size_t selected = emu::selected_bridge();
        for (size_t i = 0; i < emu::bridge_count(); ++i) {
            emu::select_bridge(i);
            n += calls_named("FT_OpenEx").size();
        }
        emu::select_bridge(selected);
        return n;
    }

    std::vector<FT_HANDLE> opened_;
};

// The headstage's own channel counts, in the listing's order; its other channel does not, and
// another FT2232H is reported beside, without its channel letter.
TEST_F(BridgeListTest, HeadstageBridgesInOrderAndOtherBridgesBeside) {
    std::vector<BridgeEntry> bridges, others;
    std::string out;
    BridgeListResult result{};
    out = console_of([&] { result = Link_ListBridges(&bridges, &others); });
    ASSERT_EQ(result, BridgeListResult::Listed);
    EXPECT_EQ(out, "");
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(bridges[0].serial, "HS000001");
    EXPECT_EQ(bridges[0].location, location_of_port(1));
    EXPECT_FALSE(bridges[0].busy);
    EXPECT_EQ(bridges[1].serial, "HS000002");
    EXPECT_EQ(bridges[1].location, location_of_port(4));
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].product, "Dual RS232-HS");
    EXPECT_EQ(others[0].serial, "FT4XYZ");
    EXPECT_EQ(opens(), 0u) << "listing opens nothing";

    ASSERT_EQ(open_selected("HS000002"), FT_OK);
    console_of([&] { Link_ListBridges(&bridges); });
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_FALSE(bridges[0].busy);
    EXPECT_TRUE(bridges[1].busy) << "the open one is flagged";
}

TEST(BridgeLocation, BusThenPortPath) {
    struct Case {
        uint32_t location;
        const char* text;
    };
    const Case cases[] = {
        {0, "-"},
        {1u << 24 | 1u << 20, "1-1"},
        {2u << 24 | 2u << 20 | 3u << 16 | 1u << 12, "2-2.3.1"},
        {3u << 24, "3"},
        {1u << 20, "0-1"},
        {1u << 24 | 5u << 16, "1"},  // the path ends at the first port 0
        {0xFFu << 24 | 0xFFFFFFu, "255-15.15.15.15.15.15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Link_LocationText(c.location), c.text);
    }
}

TEST_F(BridgeListTest, SerialOpensThatBridgeByItsListedName) {
    ASSERT_EQ(open_selected("HS000002"), FT_OK);
    EXPECT_EQ(Link_SelectedSerial(), "HS000002");
    EXPECT_EQ(emu::selected_bridge(), 3u);
    EXPECT_TRUE(emu::device_open());
    const std::vector<emu::TraceEvent> open = calls_named("FT_OpenEx");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].text, "HS000002A");
    EXPECT_EQ(open[0].args, std::vector<uint64_t>{FT_OPEN_BY_SERIAL_NUMBER});
}

TEST_F(BridgeListTest, UnknownSerialTouchesNoBridgeAndNamesTheAttachedOnes) {
    EXPECT_EQ(open_selected("HS000009"), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(opens(), 0u);
    const std::string out = console_of(Link_ExplainSelectedOpenFailure);
    EXPECT_NE(out.find(": no bridge \"Morvalentics MCU A\" with serial number HS000009 is "
                       "attached; attached: HS000001, HS000002\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(open_selected("HS000001A"), FT_DEVICE_NOT_FOUND)
        << "the channel letter is not part of what --serial takes";
}

TEST_F(BridgeListTest, BusyBridgeIsToldApartFromAnUnknownOne) {
    ASSERT_EQ(open_selected("HS000001"), FT_OK);
    EXPECT_EQ(open_selected("HS000001"), FT_DEVICE_NOT_OPENED);
    const std::string out = console_of(Link_ExplainSelectedOpenFailure);
    EXPECT_NE(out.find(": the bridge with serial number HS000001 is open in another process\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace linktest
