// SPDX-License-Identifier: MIT
// The bit file loader as a run meets it: the input's first byte chooses what the path names (a
// file of the input's bytes, a sparse file of a size around the largest chip's or the 32-bit
// length's limit, something that is no regular file, a link to a file). A file is loaded byte
// for byte exactly when it is regular, not empty and fits the largest chip; anything refused
// holds no buffer, and a run with it ends in status 1 without touching the device.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/bit_image.h"
#include "app/run.h"
#include "platform/emu/emulator.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

constexpr uint64_t kLargestChip = 32u << 20;
constexpr uint64_t kLengthLimit = uint64_t{1} << 32;

enum Kind : uint8_t { Bytes, Sparse, NotRegular, Link, kKinds };

struct Named {
    std::string path;
    uint64_t size = 0;
    bool regular = true;
};

// The sparse file's size: a few bytes below the limit up to some above it, near the largest
// chip or near the 32-bit length.
uint64_t sparse_size(uint8_t code) {
    const uint64_t base = code & 0x80 ? kLengthLimit : kLargestChip;
    return base - 2 + (code & 0x7F);
}

Named make_file(Kind kind, const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string file = fuzz::scratch_path("design.bit");
    fs::remove_all(file, ec);
    switch (kind) {
        case Sparse: {
            const uint64_t length = size > 0 ? sparse_size(data[0]) : kLargestChip + 1;
            fuzz::put_file(file, data, size);
            if (truncate(file.c_str(), static_cast<off_t>(length)) != 0)
                std::abort();
            return {file, length};
        }
        case NotRegular: {
            switch (size > 0 ? data[0] % 3 : 0) {
                case 0:
                    if (mkfifo(file.c_str(), 0600) != 0)
                        std::abort();
                    return {file, 0, false};
                case 1:
                    fs::create_directory(file, ec);
                    return {file, 0, false};
                default:
                    return {"/dev/null", 0, false};
            }
        }
        case Link: {
            const std::string target = fuzz::scratch_path("target.bit");
            fuzz::put_file(target, data, size);
            fs::create_symlink(target, file, ec);
            return {file, size};
        }
        default:
            fuzz::put_file(file, data, size);
            return {file, size};
    }
}

// The loaded image: the input's bytes, then (a sparse file) zeros.
bool holds(const uint8_t* data, size_t size, uint64_t length) {
    if (g_bitImage.buffer == nullptr || g_bitImage.length != length)
        return false;
    const size_t head = static_cast<size_t>(std::min<uint64_t>(size, length));
    if (std::memcmp(g_bitImage.buffer, data, head) != 0)
        return false;
    static const uint8_t kZeros[64 * 1024] = {};
    for (uint64_t at = head; at < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, length - at));
        if (std::memcmp(g_bitImage.buffer + at, kZeros, n) != 0)
            return false;
        at += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Kind kind = size > 0 ? static_cast<Kind>(data[0] % kKinds) : Bytes;
    const uint8_t* rest = size > 0 ? data + 1 : data;
    const size_t rest_size = size > 0 ? size - 1 : 0;
    const Named named = make_file(kind, rest, rest_size);
    const bool loadable = named.regular && named.size > 0 && named.size <= kLargestChip;

    g_bitImage = {};
    bool loaded;
    {
        fuzz::Console console;
        loaded = readFile(named.path.c_str()) == 1;
        fuzz::require(loaded || !console.text().empty(), "a refusal says why");
    }
    fuzz::require(loaded == loadable, "loaded exactly when regular, not empty and fitting");
    if (loaded) {
        fuzz::require(holds(rest, rest_size, named.size), "the image is the file's bytes");
        free(g_bitImage.buffer);
        g_bitImage = {};
        return 0;
    }
    fuzz::require(g_bitImage.buffer == nullptr, "a refusal holds no buffer");

    // The whole run with that file: refused before the bridge is opened. A 4 KiB part, built
    // once: the run must not get as far as the chip.
    static const bool configured = [] {
        emu::DeviceConfig tiny;
        tiny.custom_jedec = std::array<uint8_t, 3>{0xEF, 0x40, 0x0C};
        tiny.custom_size = 4096;
        emu::configure(tiny);
        return true;
    }();
    (void)configured;
    emu::clear_trace();
    std::vector<std::string> args{"hsflash-emu", named.path};
    std::vector<char*> argv = fuzz::argv_of(args);
    int status;
    {
        fuzz::Console console;
        status = hsflash_main(static_cast<int>(args.size()), argv.data());
    }
    fuzz::require(status == 1, "a file that is not loaded fails the run");
    fuzz::require(emu::calls().empty(), "a file that is not loaded never leads to a device call");
    return 0;
}
