// SPDX-License-Identifier: MIT
// Scripted faults, each shown through what a host would see at the seam.
#include <optional>

#include "tests/emu/emu_test_support.h"

namespace emu_test {
namespace {

using emu::kMilli;
using Kind = emu::TransferFault::Kind;

class Faults : public Headstage {};

TEST_F(Faults, OpenFails) {
    emu::DeviceConfig c;
    c.fail_open = true;
    emu::configure(c);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_),
              FT_DEVICE_NOT_OPENED);
    EXPECT_FALSE(emu::device_open());
}

TEST_F(Faults, SyncModeCallFailsAndLeavesTheFifoIdle) {
    emu::DeviceConfig c;
    c.fail_sync_mode = true;
    emu::configure(c);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    EXPECT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_SYNC_FIFO), FT_IO_ERROR);
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    EXPECT_FALSE(emu::headstage().programming_mode());
    EXPECT_EQ(FT_SetBitMode(handle_, 0xFF, FT_BITMODE_RESET), FT_OK) << "the reset at close works";
}

TEST_F(Faults, NamedConfigurationCallFailsAlone) {
    const char* names[] = {"FT_SetUSBParameters", "FT_SetFlowControl",  "FT_SetChars",
                           "FT_SetTimeouts",      "FT_SetLatencyTimer", "FT_Purge"};
    for (const char* failing : names) {
        SCOPED_TRACE(failing);
        emu::DeviceConfig c;
        c.fail_config_call = failing;
        emu::configure(c);
        ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_),
                  FT_OK);
        const std::pair<const char*, FT_STATUS> results[] = {
            {"FT_SetUSBParameters", FT_SetUSBParameters(handle_, 65536, 65536)},
            {"FT_SetFlowControl", FT_SetFlowControl(handle_, FT_FLOW_RTS_CTS, 0, 0)},
            {"FT_SetChars", FT_SetChars(handle_, 0, 0, 0, 0)},
            {"FT_SetTimeouts", FT_SetTimeouts(handle_, 100, 0)},
            {"FT_SetLatencyTimer", FT_SetLatencyTimer(handle_, 2)},
            {"FT_Purge", FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX)},
        };
        for (const auto& [name, status] : results) {
            EXPECT_EQ(status, std::string(name) == failing ? FT_IO_ERROR : FT_OK) << name;
        }
        ASSERT_EQ(FT_Close(handle_), FT_OK);
    }
}

TEST_F(Faults, ProgrammingCommandWriteFails) {
    emu::DeviceConfig c;
    c.fail_command_write = true;
    open(c);
    Bytes command{0x55, 0xAA, 0xC3};
    DWORD written = 99;
    EXPECT_EQ(FT_Write(handle_, command.data(), 3, &written), FT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(emu::headstage().programming_mode());
}

TEST_F(Faults, SilentPollsSeeNothingAfterTheReadyByteIsDue) {
    emu::DeviceConfig c;
    c.silent_polls = 4;
    open(c);
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    Platform_Sleep(25);  // the ready byte is due at 20 ms
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(queue(), 0u) << "poll " << i;
    EXPECT_EQ(queue(), 1u);
    EXPECT_EQ(read(255), Bytes{kReady});
}

TEST_F(Faults, JunkBeforeTheReadyByte) {
    struct Case {
        const char* name;
        bool joins;
        Bytes first_read;
    };
    const Case cases[] = {
        {"its own burst", false, {0x13, 0x37}},
        {"joined with a ready byte", true, {0x13, 0x37, kReady}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        emu::DeviceConfig c;
        c.headstage.junk = {0x13, 0x37};
        c.headstage.junk_joins_ready = k.joins;
        c.headstage.ready_delay = 150 * kMilli;  // beyond the read time-out: bursts read apart
        ASSERT_NO_FATAL_FAILURE(open(c));
        ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
        ASSERT_TRUE(wait_for_bytes());
        EXPECT_EQ(read(255), k.first_read);
        ASSERT_TRUE(wait_for_bytes());
        EXPECT_EQ(read(255), Bytes{kReady});
        ASSERT_EQ(FT_Close(handle_), FT_OK);
    }
}

TEST_F(Faults, FailedHandshakeReadsShowTheReadyByteButDoNotConsumeIt) {
    emu::DeviceConfig c;
    c.read_fail_during_wait = 2;
    open(c);
    ASSERT_EQ(write({0x55, 0xAA, 0xC3}), FT_OK);
    ASSERT_TRUE(wait_for_bytes());
    for (int i = 0; i < 2; ++i) {
        Bytes buf(255, 0);
        DWORD got = 77;
        EXPECT_EQ(FT_Read(handle_, buf.data(), 255, &got), FT_IO_ERROR);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(buf[0], kReady);
    }
    FT_STATUS status = FT_IO_ERROR;
    EXPECT_EQ(read(255, &status), Bytes{kReady});
    EXPECT_EQ(status, FT_OK);
}

struct Outcome {
    FT_STATUS write;
    FT_STATUS read;  // not read when the write failed
    size_t got;
};

struct TransferCase {
    const char* name;
    emu::TransferFault fault;
    std::vector<Outcome> outcomes;  // transfers 1, 2, 3 after the programming command
    size_t cycles_run;              // SPI cycles the chip saw
};

TEST_F(Faults, TunnelTransferFaultsHitTheNamedTransfersOnly) {
    const TransferCase cases[] = {
        {"no reply to 1 and 2",
         {Kind::NoReply, 1, 2},
         {{FT_OK, FT_OK, 0}, {FT_OK, FT_OK, 0}, {FT_OK, FT_OK, 5}},
         1},
        {"short reply to 2",
         {Kind::ShortReply, 2, 3},
         {{FT_OK, FT_OK, 5}, {FT_OK, FT_OK, 3}, {FT_OK, FT_OK, 5}},
         3},
        {"write 1 fails",
         {Kind::WriteFails, 1, 1},
         {{FT_IO_ERROR, FT_OK, 0}, {FT_OK, FT_OK, 5}, {FT_OK, FT_OK, 5}},
         2},
        {"read after write 2 fails",
         {Kind::ReadFails, 2, 1},
         {{FT_OK, FT_OK, 5}, {FT_OK, FT_IO_ERROR, 0}, {FT_OK, FT_OK, 5}},
         3},
        {"replies to 1 and 2 lost after the chip ran them",
         {Kind::LostReply, 1, 2},
         {{FT_OK, FT_OK, 0}, {FT_OK, FT_OK, 0}, {FT_OK, FT_OK, 5}},
         3},
    };
    for (const TransferCase& k : cases) {
        SCOPED_TRACE(k.name);
        emu::DeviceConfig c;
        c.transfer_faults = {k.fault};
        ASSERT_NO_FATAL_FAILURE(start(c));
        for (size_t i = 0; i < k.outcomes.size(); ++i) {
            SCOPED_TRACE("transfer " + std::to_string(i + 1));
            const Outcome& o = k.outcomes[i];
            ASSERT_EQ(write(frame({kJedecId, 0, 0, 0, 0})), o.write);
            if (o.write != FT_OK)
                continue;
            FT_STATUS status = FT_OK;
            Bytes reply = read(5, &status);
            EXPECT_EQ(status, o.read);
            ASSERT_EQ(reply.size(), o.got);
            if (o.got >= 2) {
                EXPECT_EQ(reply[1], 0x9D) << "replies stay aligned";
            }
        }
        EXPECT_EQ(emu::spi_transactions().size(), k.cycles_run);
        ASSERT_EQ(FT_Close(handle_), FT_OK);
    }
}

TEST_F(Faults, LostReplyStillProgramsThePage) {
    emu::DeviceConfig c;
    c.transfer_faults = {{Kind::LostReply, 2, 1}};
    start(c);
    ASSERT_EQ(write(frame({kWriteEnable})), FT_OK);
    EXPECT_EQ(read(1).size(), 1u);
    ASSERT_EQ(write(frame(addressed(kPageProgram, 0x100, {0x12, 0x34}))), FT_OK);
    EXPECT_EQ(read(6).size(), 0u) << "the reply was lost";
    ASSERT_TRUE(wait_not_busy());
    EXPECT_EQ(read_flash(0x100, 2), (Bytes{0x12, 0x34}));
}

// A write cut short leaves the firmware inside the frame: nothing runs and nothing answers
// until the next write brings the rest, and then the frame runs with those bytes.
TEST_F(Faults, APartialWriteLeavesTheFirmwareInsideTheFrame) {
    emu::DeviceConfig c;
    c.transfer_faults = {{Kind::PartialWrite, 1, 7}};
    start(c);
    const Bytes f = frame({kJedecId, 0, 0, 0, 0});
    ASSERT_EQ(write(f), FT_OK);
    EXPECT_TRUE(read(5).empty());
    EXPECT_TRUE(emu::spi_transactions().empty());
    ASSERT_EQ(write(f), FT_OK);  // the first two of its bytes complete the cut frame
    EXPECT_EQ(read(5).size(), 5u);
    ASSERT_EQ(emu::spi_transactions().size(), 1u);
    EXPECT_EQ(emu::spi_transactions()[0].mosi, (Bytes{kJedecId, 0, 0, 0x59, 0xA6}));
}

// How long the chip stays busy after one command, as the settings choose the busy times.
TEST_F(Faults, BusyTimesAreTypicalMaximalOrTheRegisterWriteTimeGiven) {
    struct Case {
        const char* part;
        bool busy_max;
        std::optional<emu::Nanos> register_write;
        Bytes command;
        emu::Nanos busy;
    };
    const Bytes status_write{kWriteStatus, 0x00};
    const Bytes function_write{kWriteFunction, 0x02};
    const Bytes erase = addressed(kSectorErase, 0x10000);
    const Bytes program = addressed(kPageProgram, 0x10000, {0x00});
    const Case cases[] = {
        {"IS25LP128", false, {}, status_write, 2 * kMilli},
        {"IS25LP128", true, {}, status_write, 15 * kMilli},
        {"IS25LP128", true, {}, function_write, 15 * kMilli},
        {"IS25LP128", true, {}, erase, 1000 * kMilli},
        {"IS25LP128", true, {}, program, 800 * emu::kMicro},
        {"N25Q128A13", false, {}, status_write, 1300 * emu::kMicro},
        {"N25Q128A13", true, {}, status_write, 8 * kMilli},
        {"N25Q128A13", true, {}, erase, 3000 * kMilli},
        {"W25Q16", true, {}, erase, 2000 * kMilli},
        {"IS25LP128", false, 4 * kMilli, status_write, 4 * kMilli},
        {"IS25LP128", false, 4 * kMilli, function_write, 4 * kMilli},
        {"N25Q128A13", true, 4 * kMilli, status_write, 4 * kMilli},
        {"N25Q128A13", true, 4 * kMilli, erase, 3000 * kMilli},
        {"SST25VF016B", false, 4 * kMilli, status_write, 0},  // volatile bits: no write time
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.part) + (k.busy_max ? " max" : "") + " opcode " +
                     std::to_string(k.command[0]));
        emu::DeviceConfig c;
        c.part = k.part;
        c.busy_max = k.busy_max;
        c.register_write_time = k.register_write;
        ASSERT_NO_FATAL_FAILURE(start(c));
        spi({kWriteEnable});
        ASSERT_EQ(write(frame(k.command)), FT_OK);
        // The command completed at its deselect, which is where the clock stands now.
        const emu::Nanos until = emu::chip().busy_until();
        EXPECT_EQ(until == 0 ? 0 : until - emu::clock().now(), k.busy);
        ASSERT_EQ(FT_Close(handle_), FT_OK);
    }
}

TEST_F(Faults, ReadBackFlipAltersOnlyWhatIsShiftedOut) {
    emu::DeviceConfig c;
    c.chip_faults.read_flips = {{0x000101, 0x81}};
    start(c);
    EXPECT_EQ(read_flash(0x000100, 3), (Bytes{0xFF, 0x7E, 0xFF}));
    EXPECT_EQ(emu::chip().memory()[0x101], 0xFF);
}

TEST_F(Faults, ChipStaysBusyAfterEraseOrProgram) {
    for (bool after_erase : {true, false}) {
        SCOPED_TRACE(after_erase ? "erase" : "program");
        emu::DeviceConfig c;
        c.chip_faults.stuck_busy_after_erase = after_erase;
        c.chip_faults.stuck_busy_after_program = !after_erase;
        ASSERT_NO_FATAL_FAILURE(start(c));
        spi({kWriteEnable});
        spi(after_erase ? addressed(kSectorErase, 0) : addressed(kPageProgram, 0, {0x00}));
        Platform_Sleep(3600 * 1000);
        EXPECT_EQ(status() & kStatusBusy, kStatusBusy);
        ASSERT_EQ(FT_Close(handle_), FT_OK);
    }
}

TEST_F(Faults, WriteEnableLatchNeverSets) {
    emu::DeviceConfig c;
    c.chip_faults.wel_never_sets = true;
    start(c);
    spi({kWriteEnable});
    EXPECT_EQ(status() & kStatusWel, 0);
    spi(addressed(kPageProgram, 0, {0x00}));
    EXPECT_EQ(read_flash(0, 1), Bytes{0xFF});
}

}  // namespace
}  // namespace emu_test
