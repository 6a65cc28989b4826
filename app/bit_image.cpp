// The bit file loader: the whole file, byte for byte, into the run's image.
#include "app/bit_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link/diagnostics.h"

BitImage g_bitImage{};

namespace {

// `length` is 32 bits wide.
constexpr uintmax_t kMaxImageSize = UINT32_MAX;
constexpr size_t kReadBlock = 1 << 20;

uint8_t giveUp(FILE* file, const char* message, uint8_t* buffer = nullptr) {
    fputs(message, stderr);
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
        fputs("Cannot open file\n", stderr);
        return 0;
    }

    // A directory opens on Linux, and its "size" at the end position means nothing.
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        return giveUp(file, "Cannot determine the size of file\n");
    if (S_ISDIR(info.st_mode))
        return giveUp(file, "Cannot read file: it is a directory\n");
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
        return giveUp(file, "Cannot determine the size of file\n");
    const off_t size = ftello(file);
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return giveUp(file, "Cannot determine the size of file\n");
    if (static_cast<uintmax_t>(size) > kMaxImageSize)
        return giveUp(file, "File is too large (the limit is 4 GiB - 1 bytes)\n");
    const uint32_t length = static_cast<uint32_t>(size);
    // Nothing to program would end in a "Pass" over a flash nobody wrote.
    if (length == 0) {
        Diag_Line("'%s' is empty: there is nothing to program", path);
        fclose(file);
        return 0;
    }

    // One byte at least, so that an empty file still gets a block of its own.
    uint8_t* buffer = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
    if (buffer == nullptr)
        return giveUp(file, "Not enough memory for file\n");
    g_bitImage.length = length;

    // In blocks: the same bytes as reading one at a time, at the cost of a few calls. A block
    // that comes back short has met the end of the file or a read error.
    bool readError = false;
    uint32_t done = 0;
    while (done < length) {
        const size_t want = length - done < kReadBlock ? length - done : kReadBlock;
        const size_t got = fread(buffer + done, 1, want, file);
        done += static_cast<uint32_t>(got);
        if (got == want)
            continue;
        readError = ferror(file) != 0;
        break;
    }

    if (readError)
        return giveUp(file, "Error while reading file\n", buffer);
    // The file delivered fewer bytes than its size said: it shrank while being read.
    if (done < length || feof(file))
        return giveUp(file, "Unexpected end of file", buffer);

    fclose(file);
    g_bitImage.buffer = buffer;
    return 1;
}
