// SPDX-License-Identifier: MIT
// The flash image file that carries a bridge's chip from one run to the next: read in two
// passes at open, written atomically at close, and kept to one run at a time by its lock file.
#include "platform/emu/image_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/emu/crc32.h"
#include "platform/emu/emulator.h"
#include "platform/emu/os_files.h"

namespace emu {
namespace {

// Image file: the raw flash contents, then this trailer, so the bytes stay readable with any
// hex viewer and a file for another part is recognised.
constexpr char kImageMagic[8] = {'H', 'S', 'E', 'M', 'U', 'I', 'M', 'G'};
// Version 2 adds the checksum; version 1 images, without one, still load.
constexpr uint8_t kImageVersion1 = 1;
constexpr uint8_t kImageVersion = 2;
constexpr size_t kTrailerSize = 24;
// Trailer layout: magic, version, JEDEC ID, size (32-bit little-endian), the non-volatile
// status bits, the function register, two zeros, and (version 2) the CRC-32 of the contents
// followed by the trailer's first 20 bytes, 32-bit little-endian; version 1 has zeros there.
constexpr size_t kTrailerVersion = sizeof kImageMagic;
constexpr size_t kTrailerJedec = kTrailerVersion + 1;
constexpr size_t kTrailerJedecSize = 3;
constexpr size_t kTrailerSizeField = kTrailerJedec + kTrailerJedecSize;
constexpr size_t kTrailerStatus = kTrailerSizeField + 4;
constexpr size_t kTrailerFunction = kTrailerStatus + 1;
constexpr size_t kTrailerChecksum = 20;
static_assert(kTrailerFunction < kTrailerChecksum && kTrailerChecksum + 4 == kTrailerSize);
// A save writes PATH.saving-XXXXXX and renames it over PATH; one left by a run killed while
// saving is removed at the next open of PATH.
constexpr char kTempInfix[] = ".saving-";
constexpr size_t kTempRandom = 6;  // the X's mkostemp replaces
constexpr size_t kIoBlock = 64 * 1024;

std::string errno_text() {
    return std::strerror(errno);
}

// Links followed at most this many times, as the system does before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

std::string not_regular(const std::string& path) {
    return "image '" + path + "' is not a regular file: name a flash image, or a file to be made";
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t{p[i]} << (8 * i);
    return v;
}

std::string hex_jedec(const uint8_t* j) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", j[0], j[1], j[2]);
    return buf;
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on a read error.
ssize_t read_full(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Temporaries of this image that a killed save left: PATH.saving-XXXXXX, regular files only
// (a link of that name is left alone). Called with the image's lock held, so no other run is
// writing one.
void remove_stale_temporaries(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path image(path);
    const std::string prefix = image.filename().string() + kTempInfix;
    std::error_code ec;
    fs::directory_iterator it(folder_of(path), ec);
    std::vector<fs::path> stale;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kTempRandom ||
            name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        std::error_code status_ec;
        if (fs::is_regular_file(it->symlink_status(status_ec)) && !status_ec)
            stale.push_back(it->path());
    }
    for (const fs::path& file : stale) {
        std::error_code remove_ec;
        if (fs::remove(file, remove_ec))
            note("removed '" + file.filename().string() + "', left by a save that did not finish");
    }
}

// What a first pass over an image file finds, before anything reaches the chip.
struct ImageScan {
    uint64_t bytes = 0;                  // the file's length as read
    Crc32 crc;                           // over its first `size` bytes
    uint8_t trailer[kTrailerSize] = {};  // the bytes after them, when there are as many
};

bool scan_image(int fd, size_t size, ImageScan& scan) {
    std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(kIoBlock);
    for (;;) {
        const ssize_t n = read_full(fd, block.get(), kIoBlock);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        // The part of this block that falls in the contents, and the part after them.
        const uint64_t start = scan.bytes;
        const uint64_t end = start + static_cast<uint64_t>(n);
        if (start < size)
            scan.crc.update(block.get(),
                            static_cast<size_t>(std::min<uint64_t>(end, size) - start));
        for (uint64_t at = std::max<uint64_t>(start, size); at < end && at < size + kTrailerSize;
             ++at) {
            scan.trailer[at - size] = block[at - start];
        }
        scan.bytes = end;
    }
    return true;
}

// The checksum of a version 2 trailer: the contents' CRC carried on over the trailer's bytes
// before the checksum field, so the registers are covered too.
uint32_t trailer_checksum(Crc32 crc, const uint8_t* trailer) {
    crc.update(trailer, kTrailerChecksum);
    return crc.value();
}

// Written to a temporary file beside the image, flushed to disk and renamed over it, so an
// interrupted run leaves either the old image or the new one, never a torn file.
// The contents in blocks, then the trailer with the checksum over both.
bool write_image(int fd, const FlashChip& chip) {
    const uint32_t size = chip.part().size_bytes;
    std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(kIoBlock);
    Crc32 crc;
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kIoBlock, size - done));
        chip.read_contents(done, block.get(), n);
        crc.update(block.get(), n);
        if (!write_all(fd, block.get(), n))
            return false;
        done += n;
    }
    uint8_t trailer[kTrailerSize] = {};
    std::memcpy(trailer, kImageMagic, sizeof kImageMagic);
    trailer[kTrailerVersion] = kImageVersion;
    std::memcpy(trailer + kTrailerJedec, chip.part().jedec, kTrailerJedecSize);
    put_le32(trailer + kTrailerSizeField, size);
    const ChipNvState nv = chip.nv_state();
    trailer[kTrailerStatus] = nv.status;
    trailer[kTrailerFunction] = nv.function_register;
    put_le32(trailer + kTrailerChecksum, trailer_checksum(crc, trailer));
    return write_all(fd, trailer, kTrailerSize);
}

}  // namespace

std::string part_label(const FlashChip& chip) {
    const PartInfo& p = chip.part();
    if (p.name != nullptr && p.name[0] != '\0')
        return p.name;
    return "part " + hex_jedec(p.jedec);
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string resolve_image_path(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p(path);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec)
            break;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p.string();
}

bool image_path_usable(const std::string& path, std::string* error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return true;  // absent is a new image; any other reason is the open's to tell
    *error = not_regular(path);
    return false;
}

int lock_image_file(const std::string& path, std::string* error) {
    const std::string lock_path = path + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_BINARY | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open lock file '" + lock_path + "': " + errno_text();
        return -1;
    }
    if (!lock_image(fd)) {
        const bool busy = errno == EAGAIN || errno == EACCES;
        *error = busy ? "image '" + path + "' is in use by another run"
                      : "cannot lock '" + lock_path + "': " + errno_text();
        ::close(fd);
        return -1;
    }
    remove_stale_temporaries(path);
    return fd;
}

bool image_in_use_elsewhere(const std::string& path) {
    return image_locked_elsewhere(path + ".lock");
}

bool load_image(FlashChip& chip, const std::string& path, std::string* error) {
    // Without waiting: a FIFO would hold the open until something writes to it.
#ifdef O_NONBLOCK
    int fd = ::open(path.c_str(), O_RDONLY | O_BINARY | O_CLOEXEC | O_NONBLOCK);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_BINARY | O_CLOEXEC);
#endif
    if (fd < 0) {
        if (errno != ENOENT) {
            *error = "cannot open image '" + path + "': " + errno_text();
            return false;
        }
        // A new image: an erased chip with its registers as they leave the factory.
        chip.erase_all();
        chip.set_nv_state(ChipNvState{});
        note("image '" + path + "' not found: erased " + part_label(chip));
        return true;
    }
    // /dev/zero never ends and a FIFO has no contents to keep: only a regular file is an image.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = not_regular(path);
        return false;
    }
    // Two passes: the first checks the file as a whole, the second takes its contents, so a
    // refused file leaves the chip as it was and no second copy of the contents is held.
    const size_t size = chip.part().size_bytes;
    ImageScan scan;
    auto fail_read = [&](int err) {
        ::close(fd);
        *error = "cannot read image '" + path + "': " + std::strerror(err);
        return false;
    };
    if (!scan_image(fd, size, scan))
        return fail_read(errno);
    const bool raw = scan.bytes == size;
    const uint8_t* t = scan.trailer;
    if (!raw) {
        std::string refusal;
        if (scan.bytes != size + kTrailerSize) {
            refusal = "image '" + path + "' is " + std::to_string(scan.bytes) +
                      " bytes; an image of " + part_label(chip) + " is " +
                      std::to_string(size + kTrailerSize) + " bytes";
        } else if (std::memcmp(t, kImageMagic, sizeof kImageMagic) != 0 ||
                   (t[kTrailerVersion] != kImageVersion1 && t[kTrailerVersion] != kImageVersion)) {
            refusal = "image '" + path + "' is not an emulator flash image";
        } else if (std::memcmp(t + kTrailerJedec, chip.part().jedec, kTrailerJedecSize) != 0 ||
                   get_le32(t + kTrailerSizeField) != size) {
            refusal = "image '" + path + "' holds a part " + hex_jedec(t + kTrailerJedec) + " of " +
                      std::to_string(get_le32(t + kTrailerSizeField)) + " bytes, not " +
                      part_label(chip);
        } else if (t[kTrailerVersion] == kImageVersion &&
                   trailer_checksum(scan.crc, t) != get_le32(t + kTrailerChecksum)) {
            refusal = "image '" + path +
                      "' is damaged: its checksum does not match its contents and registers";
        }
        if (!refusal.empty()) {
            ::close(fd);
            *error = refusal;
            return false;
        }
    }
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return fail_read(errno);
    std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(kIoBlock);
    for (size_t done = 0; done < size;) {
        const size_t want = std::min(kIoBlock, size - done);
        const ssize_t n = read_full(fd, block.get(), want);
        if (n < 0)
            return fail_read(errno);
        if (static_cast<size_t>(n) != want)
            return fail_read(EIO);  // shorter than a moment ago
        chip.write_contents(static_cast<uint32_t>(done), block.get(), want);
        done += want;
    }
    ::close(fd);
    if (raw) {
        // A plain dump of the contents: take it with factory registers.
        chip.set_nv_state(ChipNvState{});
        note("image '" + path + "' loaded (raw contents)");
        return true;
    }
    chip.set_nv_state(ChipNvState{t[kTrailerStatus], t[kTrailerFunction]});
    note("image '" + path + "' loaded");
    return true;
}

bool save_image(const FlashChip& chip, const std::string& path, std::string* error) {
    std::string temp = path + kTempInfix + "XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot save image '" + path + "': " + errno_text();
        return false;
    }
    struct stat old {};
    mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && write_image(fd, chip) && ::fsync(fd) == 0;
    int saved_errno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (ok && replace_file(name.data(), path.c_str()) != 0) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        ::unlink(name.data());
        *error = "cannot save image '" + path + "': " + std::strerror(saved_errno);
        return false;
    }
    // The rename itself must reach the disk too.
    int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    note("image '" + path + "' saved");
    return true;
}

}  // namespace emu
