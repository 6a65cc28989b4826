// SPDX-License-Identifier: MIT
// The bit file loader: the whole file, byte for byte, into the run's image.
#include "app/bit_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/spi_flash.h"
#include "link/diagnostics.h"

BitImage g_bitImage{};

namespace {

// `length` is 32 bits wide.
constexpr uintmax_t kMaxImageSize = UINT32_MAX;
// A 32-bit file offset reads a 5 GiB file as 1 GiB and programs it (mingw without
// _FILE_OFFSET_BITS=64): such a build must not exist.
static_assert(sizeof(off_t) >= 8, "the loader needs 64-bit file offsets");
constexpr size_t kReadBlock = 1 << 20;

// The largest chip the identification table knows: a file beyond it fits no chip, and reading
// it whole first would cost seconds and gigabytes for nothing.
uint64_t largestChipBytes() {
    static uint64_t largest = 0;
    if (largest == 0) {
        Spi_ListSupportedParts([](const SupportedPart& part) {
            if (part.bytes > largest)
                largest = part.bytes;
        });
    }
    return largest;
}

// The loader's own line, then the path and the system's reason (`error`, an errno value) on a
// line of the program's.
uint8_t giveUp(FILE* file, const char* message, const char* path, int error,
               uint8_t* buffer = nullptr) {
    fputs(message, stderr);
    Diag_Line("'%s': %s", path, strerror(error));
    free(buffer);
    fclose(file);
    return 0;
}

// Opens without waiting: a FIFO would otherwise block the open until something writes to it.
FILE* openForReading(const char* path) {
#ifdef O_NONBLOCK
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr)
        close(fd);
    return file;
#else
    return fopen(path, "rb");
#endif
}

}  // namespace

uint8_t readFile(const char* path) {
    FILE* file = openForReading(path);
    if (file == nullptr) {
        const int error = errno;
        fputs("Cannot open file\n", stderr);
        Diag_Line("'%s': %s", path, strerror(error));
        return 0;
    }

    // A directory opens on Linux, and its "size" at the end position means nothing.
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        return giveUp(file, "Cannot determine the size of file\n", path, errno);
    if (S_ISDIR(info.st_mode))
        return giveUp(file, "Cannot read file: it is a directory\n", path, EISDIR);
    // A device, FIFO or socket has no size to take and may never end (/dev/zero): only a
    // regular file is an image.
    if (!S_ISREG(info.st_mode)) {
        Diag_Line("'%s' is not a regular file: name the bit file itself", path);
        fclose(file);
        return 0;
    }
#ifdef O_NONBLOCK
    // Reads of a regular file never wait; the flag only kept the open from waiting.
    fcntl(fileno(file), F_SETFL, fcntl(fileno(file), F_GETFL) & ~O_NONBLOCK);
#endif
    // off_t rather than long, so that the size is taken whole where long has 32 bits.
    if (fseeko(file, 0, SEEK_END) != 0)
        return giveUp(file, "Cannot determine the size of file\n", path, errno);
    const off_t size = ftello(file);
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return giveUp(file, "Cannot determine the size of file\n", path, errno);
    if (static_cast<uintmax_t>(size) > kMaxImageSize)
        return giveUp(file, "File is too large (the limit is 4 GiB - 1 bytes)\n", path, EFBIG);
    const uint32_t length = static_cast<uint32_t>(size);
    if (length > largestChipBytes()) {
        Diag_Line(
            "'%s': the image is %u bytes; the largest supported chip holds %llu bytes; it "
            "fits on no chip",
            path, length, static_cast<unsigned long long>(largestChipBytes()));
        fclose(file);
        return 0;
    }
    // Nothing to program would end in a "Pass" over a flash nobody wrote.
    if (length == 0) {
        Diag_Line("'%s' is empty: there is nothing to program", path);
        fclose(file);
        return 0;
    }

    // One byte at least, so that an empty file still gets a block of its own.
    uint8_t* buffer = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
    if (buffer == nullptr)
        return giveUp(file, "Not enough memory for file\n", path, ENOMEM);
    g_bitImage.length = length;

    // In blocks: the same bytes as reading one at a time, at the cost of a few calls. A block
    // that comes back short has met the end of the file or a read error.
    bool readError = false;
    int error = 0;
    uint32_t done = 0;
    while (done < length) {
        const size_t want = length - done < kReadBlock ? length - done : kReadBlock;
        errno = 0;
        const size_t got = fread(buffer + done, 1, want, file);
        done += static_cast<uint32_t>(got);
        if (got == want)
            continue;
        readError = ferror(file) != 0;
        error = errno != 0 ? errno : EIO;
        break;
    }

    if (readError)
        return giveUp(file, "Error while reading file\n", path, error, buffer);
    // The file delivered fewer bytes than its size said: it shrank while being read. No
    // system reason to add, and the message has no line end for a line to follow.
    if (done < length || feof(file)) {
        fputs("Unexpected end of file", stderr);
        free(buffer);
        fclose(file);
        return 0;
    }

    fclose(file);
    g_bitImage.buffer = buffer;
    return 1;
}
