// SPDX-License-Identifier: MIT
// The HSFLASH_EMU text: every key read into the device configuration, every bad key named.
#include <gtest/gtest.h>

#include "platform/emu/emulator.h"

namespace {

using emu::parse_bridges;
using emu::parse_config;
using Kind = emu::TransferFault::Kind;

TEST(EmuConfig, ReadsEveryKey) {
    std::string error;
    auto c = parse_config(
        "chip=w25q16; image=/tmp/f.img;trace=/tmp/t.log, busy_scale=0.1;ready_delay_ms=150;"
        "junk=13FF;junk_joins_ready;silent_polls=3;handshake_read_fails=2;description=My Board;"
        "fault=noreply:5:2;fault=noreply:9;fault=shortreply:7:3;fault=writefail:8;"
        "fault=readfail:11;fault=open;fault=syncmode;fault=commandwrite;"
        "fault=config:FT_SetFlowControl;flip=0x80000:0x01;flip=16:128;stuck_busy=erase;"
        "stuck_busy=program;wel_never_sets=1;spi_byte_ns=500;usb_byte_ns=40;fault=lostreply:4:3;"
        "fault=lostreply:12;fault=partialwrite:6:9;busy_max;register_write_ms=2.5;one_frame_per_"
        "write;max_frame=260",
        &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->part, "W25Q16");
    EXPECT_EQ(c->image_path, "/tmp/f.img");
    EXPECT_EQ(c->trace_path, "/tmp/t.log");
    EXPECT_DOUBLE_EQ(c->busy_scale, 0.1);
    EXPECT_EQ(c->headstage.ready_delay, 150 * emu::kMilli);
    EXPECT_EQ(c->headstage.junk, (std::vector<uint8_t>{0x13, 0xFF}));
    EXPECT_TRUE(c->headstage.junk_joins_ready);
    EXPECT_EQ(c->headstage.spi_byte_time, 500u);
    EXPECT_EQ(c->usb_byte_time, 40u);
    EXPECT_EQ(c->silent_polls, 3u);
    EXPECT_EQ(c->read_fail_during_wait, 2u);
    EXPECT_EQ(c->description, "My Board");
    const std::tuple<Kind, uint32_t, uint32_t> faults[] = {
        {Kind::NoReply, 5, 2},    {Kind::NoReply, 9, 1},      {Kind::ShortReply, 7, 3},
        {Kind::WriteFails, 8, 1}, {Kind::ReadFails, 11, 1},   {Kind::LostReply, 4, 3},
        {Kind::LostReply, 12, 1}, {Kind::PartialWrite, 6, 9},
    };
    ASSERT_EQ(c->transfer_faults.size(), std::size(faults));
    for (size_t i = 0; i < std::size(faults); ++i) {
        const auto& f = c->transfer_faults[i];
        EXPECT_EQ(std::tie(f.kind, f.transfer, f.count), faults[i]) << i;
    }
    EXPECT_TRUE(c->fail_open);
    EXPECT_TRUE(c->fail_sync_mode);
    EXPECT_TRUE(c->fail_command_write);
    EXPECT_EQ(c->fail_config_call, "FT_SetFlowControl");
    ASSERT_EQ(c->chip_faults.read_flips.size(), 2u);
    EXPECT_EQ(c->chip_faults.read_flips[0].address, 0x80000u);
    EXPECT_EQ(c->chip_faults.read_flips[0].mask, 0x01);
    EXPECT_EQ(c->chip_faults.read_flips[1].address, 16u);
    EXPECT_EQ(c->chip_faults.read_flips[1].mask, 128);
    EXPECT_TRUE(c->chip_faults.stuck_busy_after_erase);
    EXPECT_TRUE(c->chip_faults.stuck_busy_after_program);
    EXPECT_TRUE(c->chip_faults.wel_never_sets);
    EXPECT_TRUE(c->busy_max);
    EXPECT_EQ(c->register_write_time, 2500 * emu::kMicro);
    EXPECT_TRUE(c->headstage.one_frame_per_write);
    EXPECT_EQ(c->headstage.max_frame, 260u);
}

TEST(EmuConfig, EmptyTextIsTheDefaultDevice) {
    std::string error;
    auto c = parse_config(" ; ", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->part, emu::DeviceConfig{}.part);
    EXPECT_EQ(c->description, emu::DeviceConfig{}.description);
}

TEST(EmuConfig, CustomPartAndNoDevice) {
    std::string error;
    auto c = parse_config("jedec=ef4015;size=0x200000;nodevice", &error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->custom_jedec);
    EXPECT_EQ(*c->custom_jedec, (std::array<uint8_t, 3>{0xEF, 0x40, 0x15}));
    EXPECT_EQ(c->custom_size, 0x200000u);
    EXPECT_FALSE(c->description);
}

// Settings that would have the device be other than they say: which of two values counts, a
// flag that reads as neither, a fault no read can meet, an ID that names another size.
TEST(EmuConfig, SettingsThatContradictThemselvesAreRefused) {
    struct Case {
        const char* text;
        const char* message;  // empty: taken
    };
    const Case cases[] = {
        {"chip=W25Q16;chip=IS25LP128", "key 'chip' is given twice"},
        {"image=/tmp/a.img;trace=/tmp/t.log;image=/tmp/b.img", "key 'image' is given twice"},
        {"nodevice;nodevice=0", "key 'nodevice' is given twice"},
        {"busy_max=1;busy_max", "key 'busy_max' is given twice"},
        // Each bridge has its own keys; faults, flips and stuck states add up.
        {"chip=W25Q16;serial=HS1;serial=HS2;chip=W25Q80", ""},
        {"fault=noreply:3;fault=noreply:3;flip=1:1;flip=1:2;stuck_busy=erase;stuck_busy=erase", ""},
        {"nodevice=yes", "bad value 'yes' for key 'nodevice' (expected 1 or 0)"},
        {"busy_max=true", "bad value 'true' for key 'busy_max' (expected 1 or 0)"},
        {"wel_never_sets=no", "bad value 'no' for key 'wel_never_sets' (expected 1 or 0)"},
        {"chip=W25Q16;flip=0x1FFFFF:0x01", ""},
        {"chip=W25Q16;flip=0x200000:0x01",
         "key 'flip': address 0x200000 is outside the chip (2097152 bytes)"},
        {"flip=0x80000:1;flip=0xFFFFFFFF:1",
         "key 'flip': address 0xFFFFFFFF is outside the chip (16777216 bytes)"},
        {"jedec=EF4015;size=0x100000;flip=0x100000:1",
         "key 'jedec': its capacity byte 0x15 names 2097152 bytes, but the part has 1048576 "
         "(key 'size')"},
        {"jedec=EF4015;size=0x200000;flip=0x100000:1", ""},
        {"jedec=EF4015",
         "key 'jedec': its capacity byte 0x15 names 2097152 bytes, but the part has 1048576 (key "
         "'size', default)"},
        {"jedec=EF4014", ""},
        {"jedec=C22018;size=0x1000000", ""},
        {"jedec=BF258E", ""},  // SST's own code for 1 MiB
        {"jedec=BF0041;size=0x100000",
         "key 'jedec': its capacity byte 0x41 names 2097152 bytes, but the part has 1048576 (key "
         "'size')"},
        // Bytes that name no size are not judged: a chip answering nonsense is a case to test.
        {"jedec=EF4099", ""},
        {"jedec=000000", ""},
        {"jedec=FFFFFF", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::string error;
        const bool taken = parse_bridges(k.text, &error).has_value();
        EXPECT_EQ(taken, *k.message == '\0');
        EXPECT_EQ(error, k.message);
    }
}

// nodevice wins wherever the description stands; =0 leaves the bridge attached.
TEST(EmuConfig, NoDeviceHoldsWhateverTheOrder) {
    for (const char* text : {"nodevice;description=Other", "description=Other;nodevice=1"}) {
        SCOPED_TRACE(text);
        std::string error;
        auto c = parse_config(text, &error);
        ASSERT_TRUE(c) << error;
        EXPECT_FALSE(c->description);
    }
    std::string error;
    auto c = parse_config("nodevice=0", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->description, emu::DeviceConfig{}.description);
}

TEST(EmuConfig, BadSettingsAreRefusedWithTheKeyNamed) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"foo=1", "unknown key 'foo'"},
        {"chip=W25Q99", "unknown chip 'W25Q99' for key 'chip'"},
        {"chip", "key 'chip' needs a value"},
        {"jedec=EF40", "bad value 'EF40' for key 'jedec'"},
        {"jedec=EF40ZZ", "bad value 'EF40ZZ' for key 'jedec'"},
        {"jedec=EF4015;size=1000", "bad value '1000' for key 'size'"},
        {"size=65536", "key 'size' needs key 'jedec'"},
        {"chip=W25Q16;jedec=EF4015", "keys 'chip' and 'jedec' exclude each other"},
        {"ready_delay_ms=-1", "bad value '-1' for key 'ready_delay_ms'"},
        {"ready_delay_ms=20ms", "bad value '20ms' for key 'ready_delay_ms'"},
        {"junk=123", "bad value '123' for key 'junk'"},
        {"junk_joins_ready=maybe", "bad value 'maybe' for key 'junk_joins_ready'"},
        {"silent_polls=x", "bad value 'x' for key 'silent_polls'"},
        {"handshake_read_fails=99999999999",
         "bad value '99999999999' for key 'handshake_read_fails'"},
        {"image=", "bad value '' for key 'image'"},
        {"busy_scale=fast", "bad value 'fast' for key 'busy_scale'"},
        {"fault=noreply", "bad value 'noreply' for key 'fault'"},
        {"fault=noreply:0", "bad value 'noreply:0' for key 'fault'"},
        {"fault=shortreply:7", "bad value 'shortreply:7' for key 'fault'"},
        {"fault=lostreply", "bad value 'lostreply' for key 'fault'"},
        {"fault=lostreply:3:0", "bad value 'lostreply:3:0' for key 'fault'"},
        {"fault=lostreply:3:1:1", "bad value 'lostreply:3:1:1' for key 'fault'"},
        {"busy_max=sometimes", "bad value 'sometimes' for key 'busy_max'"},
        {"register_write_ms=-2", "bad value '-2' for key 'register_write_ms'"},
        {"register_write_ms", "key 'register_write_ms' needs a value"},
        {"fault=writefail:3:1", "bad value 'writefail:3:1' for key 'fault'"},
        {"fault=partialwrite:3", "bad value 'partialwrite:3' for key 'fault'"},
        {"fault=config:FT_Read", "bad value 'config:FT_Read' for key 'fault'"},
        {"fault=explode", "bad value 'explode' for key 'fault'"},
        {"flip=0x100", "bad value '0x100' for key 'flip'"},
        {"flip=0x100:0x1FF", "bad value '0x100:0x1FF' for key 'flip'"},
        {"stuck_busy=always", "bad value 'always' for key 'stuck_busy'"},
        {"chip=W25Q16;=3", "missing key in '=3'"},
        {"max_frame=65536", "bad value '65536' for key 'max_frame'"},
        {"max_frame", "key 'max_frame' needs a value"},
        {"one_frame_per_write=2", "bad value '2' for key 'one_frame_per_write'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::string error;
        EXPECT_FALSE(parse_config(k.text, &error));
        EXPECT_EQ(error.substr(0, std::string(k.message).size()), k.message);
    }
}

}  // namespace
