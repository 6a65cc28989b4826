// SPDX-License-Identifier: MIT
#include "app/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/interruption.h"
#include "link/diagnostics.h"
#include "link/stop_request.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr int kCreateFlags = _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT;
constexpr int kCreateMode = _S_IREAD | _S_IWRITE;

int processId() {
    return _getpid();
}
int syncToDisk(int fd) {
    return _commit(fd);
}
// rename() onto an existing file fails on Windows; this replaces it in one step.
int replaceFile(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
}
#else
constexpr int kCreateFlags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC;
// As any new file: the user's umask decides.
constexpr mode_t kCreateMode = 0666;

int processId() {
    return static_cast<int>(getpid());
}
int syncToDisk(int fd) {
    return fsync(fd);
}
int replaceFile(const char* from, const char* to) {
    return std::rename(from, to);
}
#endif

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(size < (1u << 30) ? size : (1u << 30));
        const auto n = ::write(fd, data, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void fail(OutputFile* file, int error) {
    Diag_Line("cannot write '%s': %s", file->path.c_str(), strerror(error));
    Output_Discard(file);
}

}  // namespace

bool Output_Begin(OutputFile* file, const char* path) {
    *file = {};
    file->path = path;
    struct stat st {};
    if (::stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) {
        Diag_Line("cannot write '%s': it is a folder", path);
        return false;
    }
    // One name per process and attempt; an old temporary of a killed run is never reused.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".partial-%d-%d", processId(), attempt);
        const std::string temp = file->path + suffix;
        const int fd = ::open(temp.c_str(), kCreateFlags, kCreateMode);
        if (fd >= 0) {
            file->temp = temp;
            file->fd = fd;
            Interruption_RemoveOnAbort(file->temp.c_str());
            return true;
        }
        if (errno != EEXIST) {
            Diag_Line("cannot write '%s': %s", path, strerror(errno));
            return false;
        }
    }
    Diag_Line("cannot write '%s': no free name for its temporary file", path);
    return false;
}

bool Output_Commit(OutputFile* file, const uint8_t* data, size_t size) {
    if (!writeAll(file->fd, data, size) || syncToDisk(file->fd) != 0) {
        fail(file, errno);
        return false;
    }
    const int closed = ::close(file->fd);
    file->fd = -1;
    if (closed != 0) {
        fail(file, errno);
        return false;
    }
    // The last moment at which a stop still leaves no file.
    if (Stop_Requested()) {
        Output_Discard(file);
        return false;
    }
    if (replaceFile(file->temp.c_str(), file->path.c_str()) != 0) {
        fail(file, errno);
        return false;
    }
    Interruption_RemoveOnAbort(nullptr);
    file->temp.clear();
#ifndef _WIN32
    // The rename itself must reach the disk too.
    const size_t slash = file->path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file->path.substr(0, slash + 1);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
#endif
    return true;
}

void Output_Discard(OutputFile* file) {
    if (file->fd >= 0) {
        ::close(file->fd);
        file->fd = -1;
    }
    if (!file->temp.empty()) {
        Interruption_RemoveOnAbort(nullptr);
        std::remove(file->temp.c_str());
        file->temp.clear();
    }
}
