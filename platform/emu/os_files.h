// SPDX-License-Identifier: MIT
// The few file calls of the image and trace code that POSIX and Windows spell differently: the
// image lock (taken, and tested without taking it), a replace that is atomic, a flush to disk,
// binary mode. On POSIX the system's own calls; on Windows stand-ins with the same meaning:
// LockFileEx, MoveFileEx written through, _commit, and O_BINARY, without which the C runtime
// folds line ends and stops reading at 0x1A.
#ifndef HSFLASH_PLATFORM_EMU_OS_FILES_H
#define HSFLASH_PLATFORM_EMU_OS_FILES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

// Not inherited by child processes, as O_CLOEXEC keeps it on POSIX.
#define O_CLOEXEC _O_NOINHERIT
// A folder cannot be opened as a file here: the open fails and the folder flush is skipped.
#define O_DIRECTORY 0

inline int fsync(int fd) {
    return _commit(fd);
}

// Windows files carry no permission bits beyond read-only, and a fresh file is writable.
inline int fchmod(int, mode_t) {
    return 0;
}

// The template's trailing XXXXXX replaced until a name is free; the file is made binary.
inline int mkostemp(char* name, int flags) {
    static std::atomic<unsigned> counter{0};
    const size_t length = std::strlen(name);
    if (length < 6) {
        errno = EINVAL;
        return -1;
    }
    char* x = name + length - 6;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned v = (GetCurrentProcessId() * 7919u) ^ (GetTickCount() * 31u) ^ counter++ * 104729u;
        for (int i = 0; i < 6; ++i, v /= 36)
            x[i] = kDigits[v % 36];
        const int fd =
            _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | flags, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The image lock: the whole lock file, exclusively, failing at once (errno EAGAIN) while
// another run holds it; closing the descriptor drops it. A listing's test below holds a shared
// lock for an instant, so a run that meets one tries again for a moment before giving up.
inline bool lock_image(int fd) {
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    for (int attempt = 0; attempt < 20; ++attempt) {
        OVERLAPPED at = {};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &at))
            return true;
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            errno = EIO;
            return false;
        }
        Sleep(5);
    }
    errno = EAGAIN;
    return false;
}

// Whether another run holds the image lock. Windows cannot ask without locking: a shared lock
// is taken and dropped at once.
inline bool image_locked_elsewhere(const std::string& lock_path) {
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_BINARY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at = {};
    const bool held = !LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at);
    if (!held) {
        OVERLAPPED again = {};
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &again);
    }
    ::close(fd);
    return held;
}

// rename() onto an existing file fails on Windows; this replaces it in one step.
inline int replace_file(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    const DWORD error = GetLastError();
    errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
            : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT
                                                                             : EIO;
    return -1;
}

#else  // POSIX

#include <string>

// The image lock is an open-file-description lock: another process can test it without taking
// it (a listing must never make a concurrent open fail), and closing some other descriptor of
// the same file does not drop it.
inline bool lock_image(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

inline bool image_locked_elsewhere(const std::string& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

#ifndef O_BINARY
#define O_BINARY 0  // no text mode to leave
#endif

inline int replace_file(const char* from, const char* to) {
    return std::rename(from, to);
}

#endif

#endif  // HSFLASH_PLATFORM_EMU_OS_FILES_H
