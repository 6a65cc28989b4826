// SPDX-License-Identifier: MIT
// The bit file loader. Linked with -Wl,--wrap=fread: the wrapper counts the block reads and,
// when armed, changes the file under the stream before the first of them, so a file that
// shrinks or fails while it is read does so at a known point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/bit_image.h"
#include "link/diagnostics.h"
#include "tests/support/os_process.h"
#include "tests/support/run_harness.h"

namespace {

enum class Fault { None, ShrinkTo, ReadFails };

struct Armed {
    Fault fault = Fault::None;
    std::string path;
    uintmax_t size = 0;
} g_armed;
long g_reads = 0;

}  // namespace

extern "C" size_t __real_fread(void* buffer, size_t size, size_t count, FILE* stream);
extern "C" size_t __wrap_fread(void* buffer, size_t size, size_t count, FILE* stream) {
    ++g_reads;
    if (g_armed.fault == Fault::ShrinkTo) {
        if (!hsflash_test::set_file_size(g_armed.path, g_armed.size))
            ADD_FAILURE() << "cannot shrink " << g_armed.path;
    } else if (g_armed.fault == Fault::ReadFails) {
        // A descriptor open for writing only: the stream's next read fails.
#ifdef _WIN32
        const int sink = open("NUL", O_WRONLY);
#else
        const int sink = open("/dev/null", O_WRONLY);
#endif
        dup2(sink, fileno(stream));
        close(sink);
    }
    g_armed = {};
    return __real_fread(buffer, size, count, stream);
}

namespace {

using hsflash_test::Bytes;
using hsflash_test::ConsoleCapture;
using hsflash_test::pattern;
using hsflash_test::TempFile;

// Larger than any stdio buffer and than the loader's read block, so reads reach the file again
// after the fault and a block ends inside it.
constexpr size_t kLarge = (2 << 20) + 5;

struct Load {
    uint8_t result;
    std::string out;
    std::string err;
};

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_reads = 0;
        g_armed = {};
        Diag_SetProgramName("hsflash");  // a run through the entry point names hsflash-emu
    }
    void TearDown() override {
        free(g_bitImage.buffer);
        g_bitImage = {};
    }

    Load load(const std::string& path) {
        Load l{};
        ConsoleCapture capture;
        l.result = readFile(path.c_str());
        capture.finish(&l.out, &l.err);
        return l;
    }
};

TEST_F(LoaderTest, LoadsTheFileByteForByte) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"one byte", {0x00}},
        {"text-like bytes stay untranslated", {'a', '\r', '\n', 0x1A, '\n', 0xFF, 0x00}},
        {"a header and a body beyond the stdio buffer", pattern(70000)},
        {"blocks and a part of one", pattern(kLarge)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.bytes);
        const Load l = load(file.path());
        EXPECT_EQ(l.result, 1);
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, "");
        ASSERT_EQ(g_bitImage.length, c.bytes.size());
        ASSERT_NE(g_bitImage.buffer, nullptr);
        EXPECT_EQ(Bytes(g_bitImage.buffer, g_bitImage.buffer + g_bitImage.length), c.bytes);
        free(g_bitImage.buffer);
        g_bitImage = {};
    }
}

// An empty image would be "programmed" and pass verification over whatever the flash holds.
TEST_F(LoaderTest, EmptyFileIsRefusedWithoutARead) {
    TempFile file({});
    const Load l = load(file.path());
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "hsflash: '" + file.path() + "' is empty: there is nothing to program\n");
    EXPECT_EQ(g_bitImage.buffer, nullptr);
    EXPECT_EQ(g_reads, 0);
}

TEST_F(LoaderTest, FileThatCannotBeOpenedIsReportedWithItsReasonAndLeavesTheImageAlone) {
    TempFile file(pattern(10));
    // Reasons that hold for root as well (permissions do not stop root).
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {file.dir() + "/missing.bit", "No such file or directory"},
#ifdef _WIN32
        {file.path() + "/inside.bit", "No such file or directory"},  // Windows has no ENOTDIR here
#else
        {file.path() + "/inside.bit", "Not a directory"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        uint8_t sentinel = 0;
        g_bitImage = {&sentinel, 1234};
        const Load l = load(c.path);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, "Cannot open file\nhsflash: '" + c.path + "': " + c.reason + "\n");
        EXPECT_EQ(g_bitImage.buffer, &sentinel);
        EXPECT_EQ(g_bitImage.length, 1234u);
        g_bitImage = {};
    }
}

TEST_F(LoaderTest, FileThatShrinksWhileReadIsRefusedWithoutHoldingTheBlock) {
    const struct {
        const char* name;
        uintmax_t shrinkTo;
    } cases[] = {
        {"one byte short: seen after the last byte", kLarge - 1},
        {"half gone: seen before a read", kLarge / 2},
        {"emptied", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(pattern(kLarge));
        g_armed = {Fault::ShrinkTo, file.path(), c.shrinkTo};
        const Load l = load(file.path());
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, "Unexpected end of file");  // no line end
        EXPECT_EQ(g_bitImage.buffer, nullptr);
        EXPECT_EQ(g_bitImage.length, kLarge);  // the size as measured
    }
}

TEST_F(LoaderTest, ReadErrorIsReportedAndTheBlockReleased) {
    TempFile file(pattern(kLarge));
    g_armed = {Fault::ReadFails, file.path(), 0};
    const Load l = load(file.path());
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "Error while reading file\nhsflash: '" + file.path() +
                         "': " + strerror(EBADF) + "\n");
    EXPECT_EQ(g_bitImage.buffer, nullptr);
}

TEST_F(LoaderTest, FilesWithoutAUsableSizeAreRefusedBeforeAnyRead) {
    // Sparse: one byte more than the 32-bit length can hold, and one whose size a 32-bit file
    // offset would take for 1 GiB, without writing gigabytes.
    TempFile huge({});
    TempFile huger({}, "huger.bit");
    if (!hsflash_test::set_file_size(huge.path(), uintmax_t{1} << 32) ||
        !hsflash_test::set_file_size(huger.path(), uintmax_t{5} << 30))
        GTEST_SKIP() << "no sparse 5 GiB file here";
    const struct {
        const char* name;
        std::string path;
        std::string err;
    } cases[] = {
        {"4 GiB", huge.path(),
         "File is too large (the limit is 4 GiB - 1 bytes)\nhsflash: '" + huge.path() +
             "': File too large\n"},
        {"5 GiB", huger.path(),
         "File is too large (the limit is 4 GiB - 1 bytes)\nhsflash: '" + huger.path() +
             "': File too large\n"},
#ifdef _WIN32
        // A folder does not open as a file; the reason is the C library's.
        {"a directory", huge.dir(),
         "Cannot open file\nhsflash: '" + huge.dir() + "': " + strerror(EACCES) + "\n"},
#else
        {"a directory", huge.dir(),
         "Cannot read file: it is a directory\nhsflash: '" + huge.dir() + "': Is a directory\n"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_reads = 0;
        const Load l = load(c.path);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, c.err);
        EXPECT_EQ(g_bitImage.buffer, nullptr);
        EXPECT_EQ(g_reads, 0);
    }
}

// No supported chip holds more than 32 MiB (N25Q256): a larger file is refused on its size
// alone, so a 2 GiB file costs neither seconds nor gigabytes. Sparse files, so nothing is written.
TEST_F(LoaderTest, FileLargerThanTheLargestChipIsRefusedBeforeAnyRead) {
    constexpr uintmax_t kLargestChip = 32u << 20;
    const struct {
        const char* name;
        uintmax_t size;
    } cases[] = {
        {"one byte over", kLargestChip + 1},
        {"2 GiB", uintmax_t{2} << 30},
        {"4 GiB - 1, the largest length", (uintmax_t{1} << 32) - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file({});
        if (!hsflash_test::set_file_size(file.path(), c.size))
            GTEST_SKIP() << "no sparse file of " << c.size << " bytes here";
        g_reads = 0;
        const Load l = load(file.path());
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, "hsflash: '" + file.path() + "': the image is " + std::to_string(c.size) +
                             " bytes; the largest supported chip holds 33554432 bytes; it fits "
                             "on no chip\n");
        EXPECT_EQ(g_bitImage.buffer, nullptr);
        EXPECT_EQ(g_reads, 0);
    }

    // The largest chip's size itself still loads, whole.
    TempFile file({});
    ASSERT_TRUE(hsflash_test::set_file_size(file.path(), kLargestChip));
    const Load l = load(file.path());
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(g_bitImage.length, kLargestChip);
}

// Through the entry point: refused before the bridge is opened, with exit status 1.
TEST_F(LoaderTest, FileLargerThanTheLargestChipNeverTouchesTheDevice) {
    TempFile file({});
    ASSERT_TRUE(hsflash_test::set_file_size(file.path(), (32u << 20) + 256));
    const hsflash_test::RunResult r = hsflash_test::run_hsflash({file.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hsflash-emu: '" + file.path() +
                         "': the image is 33554688 bytes; the largest supported chip holds "
                         "33554432 bytes; it fits on no chip\n");
    EXPECT_TRUE(emu::calls().empty());
}

#ifdef _WIN32
// Windows has no FIFOs, /dev or /proc; its null device is what a user could name by mistake.
TEST_F(LoaderTest, AnythingButARegularFileIsRefusedWithoutBlocking) {
    g_reads = 0;
    const Load l = load("NUL");
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "hsflash: 'NUL' is not a regular file: name the bit file itself\n");
    EXPECT_EQ(g_bitImage.buffer, nullptr);
    EXPECT_EQ(g_reads, 0);
}
#else
// Devices, pipes and FIFOs are no images: /dev/zero never ends, a FIFO without a writer would
// block the open, /dev/null and /proc files read as empty.
TEST_F(LoaderTest, AnythingButARegularFileIsRefusedWithoutBlocking) {
    TempFile dir({});
    const std::string fifo = dir.dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const std::string pipePath = "/proc/self/fd/" + std::to_string(pipeEnds[0]);
    const std::string notRegular = "' is not a regular file: name the bit file itself\n";
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {"/dev/zero", "hsflash: '/dev/zero" + notRegular},
        {"/dev/null", "hsflash: '/dev/null" + notRegular},
        {fifo, "hsflash: '" + fifo + notRegular},
        {pipePath, "hsflash: '" + pipePath + notRegular},
        {"/proc/self/status",
         "hsflash: '/proc/self/status' is empty: there is nothing to program\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        g_reads = 0;
        const Load l = load(c.path);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, c.err);
        EXPECT_EQ(g_bitImage.buffer, nullptr);
        EXPECT_EQ(g_reads, 0);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    unlink(fifo.c_str());
}
#endif

// Through the entry point: the loader's message is the run's last text, and no device is
// touched.
TEST_F(LoaderTest, ShrunkFileEndsTheRunWithTheMessageAlone) {
    TempFile file(pattern(kLarge));
    g_armed = {Fault::ShrinkTo, file.path(), kLarge - 1};
    const hsflash_test::RunResult r = hsflash_test::run_hsflash({file.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unexpected end of file");
    EXPECT_TRUE(emu::calls().empty());
}

}  // namespace
