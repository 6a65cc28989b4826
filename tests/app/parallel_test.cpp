// SPDX-License-Identifier: MIT
// Several bridges as users meet them, through the real hsflash-emu executable: four runs side by
// side in their own processes, each with its --serial, and a provider without the listing calls
// put in the emulator's place (LD_PRELOAD; on Windows, the DLL beside the executable).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_harness.h"

namespace {

using hsflash_test::Bytes;
using hsflash_test::pattern;
using hsflash_test::read_whole_file;
using hsflash_test::run_executable;
using hsflash_test::RunResult;
using hsflash_test::TempFile;

constexpr size_t kFlashSize = 2u << 20;  // W25Q16
constexpr size_t kImageTrailer = 24;
constexpr size_t kDefaultStart = 0x80000;
constexpr size_t kBitFileSize = 70000;  // spans two erase sectors, ends inside a page
constexpr size_t kPage = 256;

RunResult run(const std::vector<std::string>& args, const std::string& emu,
              const std::string& preload = "") {
    const std::vector<std::pair<std::string, std::string>> env = {{"HSFLASH_EMU", emu}};
    if (!preload.empty())
        return hsflash_test::run_with_provider(hsflash_test::hsflash_emu_path(), preload, args,
                                               env);
    return run_executable(hsflash_test::hsflash_emu_path(), args, env);
}

TEST(ParallelRuns, FourBridgesFlashSideBySideEachWithItsOwnImageAndAccount) {
    constexpr int kBridges = 4;
    TempFile folder(Bytes{}, "unused");
    std::vector<std::unique_ptr<TempFile>> files;
    std::string bench;
    for (int i = 0; i < kBridges; ++i) {
        files.push_back(
            std::make_unique<TempFile>(pattern(kBitFileSize, static_cast<uint8_t>(i * 40 + 3))));
        bench += "serial=HS00000" + std::to_string(i + 1) + ";chip=W25Q16;image=" + folder.dir() +
                 "/hs" + std::to_string(i + 1) + ".img;";
    }
    // What each run must print: the same account as a run on a bridge of its own.
    std::vector<RunResult> alone(kBridges);
    for (int i = 0; i < kBridges; ++i)
        alone[i] = run({files[i]->path()}, "chip=W25Q16");

    std::vector<RunResult> results(kBridges);
    std::vector<std::thread> runs;
    for (int i = 0; i < kBridges; ++i) {
        runs.emplace_back([&, i] {
            results[i] =
                run({"--serial", "HS00000" + std::to_string(i + 1), files[i]->path()}, bench);
        });
    }
    for (std::thread& t : runs)
        t.join();

    for (int i = 0; i < kBridges; ++i) {
        SCOPED_TRACE("bridge " + std::to_string(i + 1));
        EXPECT_EQ(alone[i].status, 0);
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].err, "");
        EXPECT_EQ(results[i].out, alone[i].out);
        const Bytes image = read_whole_file(folder.dir() + "/hs" + std::to_string(i + 1) + ".img");
        ASSERT_EQ(image.size(), kFlashSize + kImageTrailer);
        // The bit file at the default start, its last page padded with zeros, the rest of the
        // chip still erased: nothing of another run's file, nothing outside its own place.
        Bytes expected(kFlashSize, 0xFF);
        const Bytes bits = pattern(kBitFileSize, static_cast<uint8_t>(i * 40 + 3));
        std::copy(bits.begin(), bits.end(), expected.begin() + kDefaultStart);
        std::fill(expected.begin() + kDefaultStart + kBitFileSize,
                  expected.begin() + kDefaultStart + (kBitFileSize + kPage - 1) / kPage * kPage, 0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin()));
    }
}

// Only our providers pack the location word as the seam describes; from any other the listing
// shows the word as it came.
TEST(ProviderNotOurs, ListingShowsTheLocationWordAsItCame) {
    const RunResult list = run(
        {"--list"}, "serial=HS000001;chip=W25Q16;serial=HS000002;chip=W25Q16", PROVIDER_NOT_OURS);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "HS000001 0x01100000 free\nHS000002 0x01200000 free\n");
    EXPECT_EQ(list.err, "");
    const RunResult ours =
        run({"--list"}, "serial=HS000001;chip=W25Q16;serial=HS000002;chip=W25Q16");
    EXPECT_EQ(ours.out, "HS000001 1-1 free\nHS000002 1-2 free\n");
}

// After a failed open the program lists the bridges to explain it; a refused setting is still
// said once.
TEST(ProviderNotOurs, ARefusedSettingIsOneLineAlsoWhenTheListingAsksAgain) {
    TempFile file(pattern(3000));
    const RunResult r = run({file.path()}, "chip=W25Q16;chip=W25Q80");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(r.err, "hsflash-emu: HSFLASH_EMU: key 'chip' is given twice\n");
}

TEST(ProviderWithoutListing, FlashesAsAlwaysAndSaysListingIsNotAvailable) {
    TempFile file(pattern(3000));
    const std::string lacking = PROVIDER_WITHOUT_LISTING;
    const char kNotAvailable[] =
        "hsflash-emu: listing the bridges is not available: the D2XX library in use has no "
        "FT_CreateDeviceInfoList and FT_GetDeviceInfoDetail\n";

    const RunResult normal = run({file.path()}, "chip=W25Q16", lacking);
    EXPECT_EQ(normal.status, 0);
    EXPECT_EQ(normal.err, "");
    EXPECT_EQ(normal.out, run({file.path()}, "chip=W25Q16").out);

    const RunResult list = run({"--list"}, "chip=W25Q16", lacking);
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, kNotAvailable);

    // A serial is still opened, by the open call alone; one that is not there cannot be named.
    const RunResult chosen =
        run({"--serial", "HS000002", file.path()},
            "serial=HS000001;chip=W25Q16;serial=HS000002;chip=W25Q16", lacking);
    EXPECT_EQ(chosen.status, 0);
    EXPECT_EQ(chosen.err, "");
    const RunResult missing = run({"--serial", "HS000009", file.path()}, "chip=W25Q16", lacking);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Can't open FT2232H device! \n");
    EXPECT_EQ(missing.err,
              "hsflash-emu: no bridge with serial number HS000009 could be opened; which serial "
              "numbers are attached cannot be told without listing\n");
}

}  // namespace
