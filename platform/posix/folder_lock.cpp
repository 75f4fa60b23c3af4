// Folder locks: flock on the lock file "~nol_lock" in the folder, opened through the folder's own
// descriptor so that the lock is taken in the folder that was identified.
//
// The lock file is removed by its last holder while that holder still has it exclusively. A
// process that opened the file just before that removal then locks a file that no longer has a
// name; so every holder checks, once it has the lock, that the name still leads to the file it
// locked, and starts again when it does not.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folder_lock.h"
#include "platform/posix/internal.h"

namespace nol::platform {

using namespace posix;

namespace {

constexpr char kLockName[] = "~nol_lock";

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder's lock name still leads to the file open as `fd` (see the file comment).
bool StillNamed(int folder, int fd) {
    struct stat opened {
    }, named{};
    return fstat(fd, &opened) == 0 &&
           fstatat(folder, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named);
}

enum class Opened { kFile, kRetry, kStop };

// Opens the lock file, making it when there is none. Never follows a link, never opens a FIFO or
// a device (its type is looked at first, and again on the open descriptor).
Opened OpenLockFile(int folder, int *fd, LockStatus *status) {
    struct stat info {};
    if (fstatat(folder, kLockName, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(info.st_mode)) {
            *status = LockStatus::kNotAFile;
            return Opened::kStop;
        }
        *fd = openat(folder, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (*fd < 0) {
            if (errno == ENOENT) return Opened::kRetry;  // its last holder removed it
            *status = errno == EACCES || errno == EPERM ? LockStatus::kNotOpenable
                      : errno == ELOOP                  ? LockStatus::kNotAFile
                      : errno == EROFS                  ? LockStatus::kCannotCreate
                                                        : LockStatus::kFailed;
            SetLastErrorFromErrno();
            return Opened::kStop;
        }
    } else if (errno == ENOENT) {
        // Owner-only: nobody who cannot write the folder may open it (a shared flock taken by a
        // reader without rights would hold every writer off).
        *fd = openat(folder, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*fd < 0) {
            if (errno == EEXIST) return Opened::kRetry;  // another process made it just now
            const bool cannot = errno == EACCES || errno == EPERM || errno == EROFS ||
                                errno == ENOSPC || errno == EDQUOT;
            *status = cannot ? LockStatus::kCannotCreate : LockStatus::kFailed;
            SetLastErrorFromErrno();
            return Opened::kStop;
        }
    } else {
        *status = errno == EACCES ? LockStatus::kCannotCreate : LockStatus::kFailed;
        SetLastErrorFromErrno();
        return Opened::kStop;
    }
    struct stat opened {};
    if (fstat(*fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(*fd);
        *status = LockStatus::kNotAFile;
        return Opened::kStop;
    }
    return Opened::kFile;
}

}  // namespace

bool FolderLock::Open(const NolChar *folder) {
    Release();
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(folder);
        if (!os) return false;
        const int fd = open(os->empty() ? "." : os->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            SetLastErrorFromErrno();
            close(fd);
            return false;
        }
        folder_ = fd;
        identity_ = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
        return true;
    });
}

LockStatus FolderLock::TryLock(LockMode mode) {
    Unlock();
    if (folder_ == -1) {
        SetLastError(kErrorInvalidHandle);
        return LockStatus::kFailed;
    }
    const int folder = static_cast<int>(folder_);
    for (int round = 0; round < folder_lock::kRounds; ++round) {
        int fd = -1;
        LockStatus status = LockStatus::kFailed;
        const Opened opened = OpenLockFile(folder, &fd, &status);
        if (opened == Opened::kStop) return status;
        if (opened == Opened::kRetry) continue;
        folder_lock::RunHook();
        // flock belongs to the open file description: it ends with the process, even on a kill.
        if (flock(fd, (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                SetLastError(kErrorLockViolation);
                return LockStatus::kBusy;
            }
            SetLastError(ErrorFromErrno(error));
            return LockStatus::kFailed;
        }
        if (!StillNamed(folder, fd)) {
            close(fd);
            continue;
        }
        lock_ = fd;
        mode_ = mode;
        return LockStatus::kHeld;
    }
    SetLastError(kErrorLockViolation);
    return LockStatus::kBusy;
}

void FolderLock::Unlock() {
    if (lock_ == -1) return;
    const int fd = static_cast<int>(lock_);
    lock_ = -1;
    // The last holder removes the file while it has it exclusively (a shared holder finds out by
    // asking for that; when another holder has it, the other removes it later). A process that
    // cannot write the folder leaves it.
    if ((mode_ == LockMode::kExclusive || flock(fd, LOCK_EX | LOCK_NB) == 0) &&
        StillNamed(static_cast<int>(folder_), fd)) {
        unlinkat(static_cast<int>(folder_), kLockName, 0);
    }
    close(fd);
}

void FolderLock::Release() {
    Unlock();
    if (folder_ != -1) {
        close(static_cast<int>(folder_));
        folder_ = -1;
    }
    identity_ = {};
}

}  // namespace nol::platform
