// SPDX-License-Identifier: MIT
#include "tests/flash/flash_fixture.h"

#include <cstdio>

#include "flash/flash_descriptor.h"
#include "flash/spi_flash.h"
#include "link/link_state.h"

namespace flashtest {

constexpr size_t kFrameHeader = 4;

Console::Console() {
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
    testing::internal::CaptureStdout();
}

Console::~Console() {
    if (capturing_)
        take();
}

std::string Console::take() {
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += pair;
    }
    return out;
}

std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    for (const emu::TraceEvent& event : emu::trace()) {
        if (event.kind != emu::TraceEvent::Kind::Call || event.name != "FT_Write")
            continue;
        if (event.data.size() < kFrameHeader)
            continue;
        out.emplace_back(event.data.begin() + kFrameHeader, event.data.end());
    }
    return out;
}

std::vector<std::string> wire_log() {
    std::vector<std::string> out;
    for (const emu::TraceEvent& event : emu::trace()) {
        if (event.kind == emu::TraceEvent::Kind::Sleep) {
            out.push_back("sleep " + std::to_string(event.sleep_ms));
        } else if (event.kind == emu::TraceEvent::Kind::Call && event.name == "FT_Write" &&
                   event.data.size() >= kFrameHeader) {
            Bytes spi(event.data.begin() + kFrameHeader, event.data.end());
            if (spi.size() <= 6) {
                out.push_back(hex(spi));
            } else {
                out.push_back(hex(Bytes(spi.begin(), spi.begin() + 4)) + " +" +
                              std::to_string(spi.size() - 4));
            }
        }
    }
    return out;
}

std::vector<Bytes> frames_with(uint8_t opcode) {
    std::vector<Bytes> out;
    for (Bytes& frame : frames()) {
        if (!frame.empty() && frame[0] == opcode)
            out.push_back(std::move(frame));
    }
    return out;
}

Bytes pattern(uint32_t size, uint8_t seed) {
    Bytes out(size);
    for (uint32_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7 + i / 256 * 13);
    }
    return out;
}

void FlashTest::attach(const emu::DeviceConfig& config, bool identify) {
    emu::configure(config);
    g_flash = {};
    g_link = {};
    {
        Console quiet;
        ASSERT_EQ(Link_Open(), LinkOpenResult::Ready);
        attached_ = true;
        ASSERT_EQ(Link_SendProgrammingCommand(), 1);
        Link_WaitForHeadstage();
        if (identify) {
            ASSERT_EQ(Spi_Identify(0), 1) << "part " << config.part;
        }
        quiet.take();
    }
    emu::clear_trace();
}

void FlashTest::attach(const std::string& part, bool identify) {
    emu::DeviceConfig config;
    config.part = part;
    attach(config, identify);
}

void FlashTest::attach_instant(const std::string& part) {
    emu::DeviceConfig config;
    config.part = part;
    config.busy_scale = 0.0;
    attach(config);
}

void FlashTest::TearDown() {
    emu::set_observer({});
    if (attached_) {
        Console quiet;
        Link_Close();
        quiet.take();
        attached_ = false;
    }
}

}  // namespace flashtest
