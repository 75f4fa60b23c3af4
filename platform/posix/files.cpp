// Files: attributes, sizes, streams, exclusive creation, flushes, renames and access copies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/durability_model.h"
#include "platform/file_faults.h"
#include "platform/posix/internal.h"

namespace nol::platform {

namespace posix {

// Gives exactly one attribute, tested in order: folder, special file, then writable or not. The
// writable argument therefore has no effect on folders and devices. A link can only show up here
// when the caller used lstat, since stat reports what the link leads to.
uint32_t AttributesOf(const struct stat &info, bool writable) {
    if (S_ISDIR(info.st_mode)) return kAttributeDirectory;
    // A FIFO, device or socket: never opened as a file (a FIFO would block its reader for good).
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return kAttributeDevice;
    return writable ? kAttributeNormal : kAttributeReadOnly;
}

}  // namespace posix

using namespace posix;

uint32_t GetFileAttributes(const NolChar *path) {
    return WithoutThrowing(kInvalidFileAttributes, [&] {
        const auto os = OsPath(path);
        if (!os) return kInvalidFileAttributes;
        struct stat info;
        if (stat(os->c_str(), &info) != 0) {
            SetLastErrorForPath(errno, *os);
            return kInvalidFileAttributes;
        }
        // The system is asked whether the effective user may write, instead of reading the mode
        // bits, so a read-only mount also makes the file read-only. The answer holds only for the
        // moment of the call.
        return AttributesOf(info, faccessat(AT_FDCWD, os->c_str(), W_OK, AT_EACCESS) == 0);
    });
}

// Follows links, so the size is that of the file a link leads to. The caller's size is written on
// success only; after a failure it still holds its old value.
bool GetFileSize(const NolChar *path, uint64_t *size) {
    if (size == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(path);
        if (!os) return false;
        struct stat info;
        if (stat(os->c_str(), &info) != 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            SetLastError(kErrorAccessDenied);
            return false;
        }
        *size = static_cast<uint64_t>(info.st_size);
        return true;
    });
}

// Uses lstat, unlike GetFileAttributes and GetFileSize, so a link is reported as a link, even a
// dangling one, and never as its target. The size is filled in for regular files only.
EntryStatus LookAtEntry(const NolChar *path) {
    return WithoutThrowing(EntryStatus{}, [&] {
        EntryStatus status;
        const auto os = OsPath(path);
        if (!os) return status;
        struct stat info;
        if (lstat(os->c_str(), &info) != 0) {
            SetLastErrorForPath(errno, *os);
            if (errno == ENOENT || errno == ENOTDIR) status.kind = EntryKind::kMissing;
            return status;
        }
        status.kind = S_ISREG(info.st_mode)   ? EntryKind::kRegular
                      : S_ISDIR(info.st_mode) ? EntryKind::kFolder
                      : S_ISLNK(info.st_mode) ? EntryKind::kLink
                                              : EntryKind::kOther;
        if (status.kind == EntryKind::kRegular) status.size = static_cast<uint64_t>(info.st_size);
        return status;
    });
}

bool DeleteFile(const NolChar *path) {
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(path);
        if (!os || !FileOperationAllowed()) return false;
        // The durability model hears of the deletion twice: before unlink, while the file still
        // exists, and again only when unlink succeeded. Keep both calls around the system call in
        // this order.
        durability::Deleting(path);
        if (unlink(os->c_str()) != 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        durability::Deleted(path);
        return true;
    });
}

bool ReplaceFile(const NolChar *from, const NolChar *to) {
    return WithoutThrowing(false, [&] {
        const auto osFrom = OsPath(from);
        const auto osTo = OsPath(to);
        if (!osFrom || !osTo || !FileOperationAllowed()) return false;
        // rename(2) would put a folder over an empty folder; the Windows call refuses that.
        struct stat target;
        // stat follows links, so a link to a folder at the target is refused as well. A failing
        // stat, as for a target that does not exist yet, lets the rename go ahead.
        if (stat(osTo->c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            SetLastError(kErrorAccessDenied);
            return false;
        }
        // An existing target loses its name in the rename, so it is announced like a deletion
        // before the call. The move itself is recorded only after success; the last argument, true
        // here and false in MoveFile, tells the replacing move from the other.
        durability::Deleting(to);
        if (rename(osFrom->c_str(), osTo->c_str()) != 0) {
            // A missing source is reported for the source, otherwise for the target.
            const int error = errno;
            // ENOENT does not say which path was at fault. If the source still exists, the missing
            // part must be on the target's side, such as its folder.
            SetLastErrorForPath(error, error == ENOENT && Exists(*osFrom) ? *osTo : *osFrom);
            return false;
        }
        durability::Moved(from, to, true);
        return true;
    });
}

std::FILE *OpenFile(const NolChar *path, const char *mode) {
    if (mode == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    return WithoutThrowing<std::FILE *>(nullptr, [&]() -> std::FILE * {
        const auto os = OsPath(path);
        if (!os) return nullptr;
        // The added "e" makes the C library open with close-on-exec, so "rb" becomes "rbe" and a
        // program started by ChildProcess does not inherit the file.
        const std::string closeOnExec = std::string(mode) + "e";
        UniqueFile file(std::fopen(os->c_str(), closeOnExec.c_str()));
        if (!file) {
            SetLastErrorForPath(errno, *os);
            return nullptr;
        }
        // Linux opens a folder for reading; the Windows call does not.
        struct stat info;
        if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
            SetLastError(kErrorAccessDenied);
            return nullptr;
        }
        // Until here the UniqueFile closes the stream on an early return, as for a folder. From
        // here the caller owns it.
        return file.release();
    });
}

std::FILE *CreateNewFile(const NolChar *path, FileContent content) {
    return WithoutThrowing<std::FILE *>(nullptr, [&]() -> std::FILE * {
        const auto os = OsPath(path);
        if (!os || !FileOperationAllowed()) return nullptr;
        // The mode is set at creation, so private content is at no moment readable by others. The
        // process's umask still takes bits away: 0666 with a umask of 022 gives 0644.
        const mode_t mode = content == FileContent::kPrivate ? 0600 : 0666;
        // O_EXCL refuses anything at the name, a dangling link too; O_NOFOLLOW says so twice.
        const int fd =
            open(os->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            const int error = errno;
            SetLastErrorForPath(error, *os);
            // Replaces the code just set, so that both ways of finding the name taken reach the
            // caller as the same error.
            if (error == EEXIST || error == ELOOP) SetLastError(kErrorFileExists);
            return nullptr;
        }
        std::FILE *file = fdopen(fd, "wb");
        if (file == nullptr) {
            // The error is taken first because close and unlink may change errno. A failed fdopen
            // leaves the descriptor with this function, and the file just created is removed so
            // that no empty one stays behind.
            SetLastErrorFromErrno();
            close(fd);
            unlink(os->c_str());
            return nullptr;
        }
        durability::Created(path, file);
        return file;
    });
}

std::FILE *OpenFileForReading(const NolChar *path) {
    return WithoutThrowing<std::FILE *>(nullptr, [&]() -> std::FILE * {
        const auto os = OsPath(path);
        if (!os) return nullptr;
        // Look before opening (opening a device can have effects), then check what was opened:
        // a FIFO opened without O_NONBLOCK would wait for a writer for good.
        struct stat info;
        if (stat(os->c_str(), &info) != 0) {
            SetLastErrorForPath(errno, *os);
            return nullptr;
        }
        if (!S_ISREG(info.st_mode)) {
            SetLastError(kErrorAccessDenied);
            return nullptr;
        }
        const int fd = open(os->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *os);
            return nullptr;
        }
        // The name may have come to mean another file between stat and open, so the type is
        // checked again on the descriptor itself. O_NONBLOCK was wanted only for the opening and
        // is cleared for the reads that follow.
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            SetLastError(kErrorAccessDenied);
            close(fd);
            return nullptr;
        }
        std::FILE *file = fdopen(fd, "rb");
        if (file == nullptr) {
            SetLastErrorFromErrno();
            close(fd);
        }
        // Null when fdopen failed, with the descriptor already closed. Otherwise the stream owns
        // the descriptor, and closing the stream closes both.
        return file;
    });
}

bool WriteFile(std::FILE *file, const void *data, size_t size) {
    if (file == nullptr || (data == nullptr && size != 0)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // Asked before the test for size zero, so an empty write also counts as a file operation and
    // can be made to fail.
    if (!FileOperationAllowed()) {
        WriteShortBeforeFailing(file, data, size);
        return false;
    }
    if (size == 0) return true;  // fwrite may not be handed a null buffer, even for nothing
    // Success means that the stream took the bytes, not that they are on disk. They may still sit
    // in its buffer, and an error such as a full disk may first appear in FlushFile or CloseFile.
    const bool written = std::fwrite(data, 1, size, file) == size;
    durability::Written(file);  // even a short write may have changed the file
    if (!written) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool FlushFile(std::FILE *file) {
    if (file == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (!FileOperationAllowed()) return false;
    // The order is needed: fflush hands the stream's buffer to the system, and fsync then has the
    // system store it. The other way round, fsync would miss the bytes still buffered.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    durability::FileFlushed(file);
    return true;
}

// The stream is gone after this call whatever it returns, so a caller must not close it again
// after false. Closing does not force data to disk; that takes FlushFile beforehand.
bool CloseFile(std::FILE *file) {
    if (file == nullptr) return true;
    const bool allowed = FileOperationAllowed();
    // A killed process never writes what its streams still buffer.
    if (!allowed && FileOperationsStopped()) __fpurge(file);
    // Must come before fclose, after which the pointer may no longer be used.
    durability::Closed(file);
    // The stream is closed either way, so that an injected failure leaks nothing.
    if (std::fclose(file) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return allowed;
}

// Syncs the folder itself, which holds the names of its files. FlushFile stores a file's content,
// but a new or renamed entry may be lost in a crash until its folder is synced too.
bool FlushFolder(const NolChar *folder) {
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(folder);
        if (!os || !FileOperationAllowed()) return false;
        // An empty path stands for the current folder, which open knows only as ".". O_DIRECTORY
        // makes the call fail on anything that is not a folder.
        const int fd = open(os->empty() ? "." : os->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        const bool synced = fsync(fd) == 0;
        if (!synced) SetLastErrorFromErrno();
        close(fd);
        if (synced) durability::FolderFlushed(folder);
        return synced;
    });
}

bool MoveFile(const NolChar *from, const NolChar *to) {
    return WithoutThrowing(false, [&] {
        const auto osFrom = OsPath(from);
        const auto osTo = OsPath(to);
        if (!osFrom || !osTo || !FileOperationAllowed()) return false;
        // The system tests for an existing target and renames in one step, so a file that appears
        // at the target meanwhile is not overwritten, as it would be after a separate check.
        if (renameat2(AT_FDCWD, osFrom->c_str(), AT_FDCWD, osTo->c_str(), RENAME_NOREPLACE) == 0) {
            durability::Moved(from, to, false);
            return true;
        }
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without RENAME_NOREPLACE: a hard link cannot replace either.
            if (link(osFrom->c_str(), osTo->c_str()) == 0) {
                // Between link and unlink the file has both names. If the old one cannot be
                // removed, the new one is taken back so that the move counts as not done, and the
                // error of the first unlink is kept for the report.
                if (unlink(osFrom->c_str()) == 0) {
                    durability::Moved(from, to, false);
                    return true;
                }
                error = errno;
                unlink(osTo->c_str());
            } else {
                error = errno;
            }
        }
        SetLastErrorForPath(error, error == ENOENT && Exists(*osFrom) ? *osTo : *osFrom);
        if (error == EEXIST) SetLastError(kErrorAlreadyExists);
        return false;
    });
}

bool CopyFileAccess(const NolChar *from, const NolChar *to) {
    return WithoutThrowing(false, [&] {
        const auto osFrom = OsPath(from);
        const auto osTo = OsPath(to);
        if (!osFrom || !osTo || !FileOperationAllowed()) return false;
        struct stat source;
        if (lstat(osFrom->c_str(), &source) != 0) {
            SetLastErrorForPath(errno, *osFrom);
            return false;
        }
        if (!S_ISREG(source.st_mode)) {
            SetLastError(kErrorAccessDenied);
            return false;
        }
        // Owner and mode are changed through this one descriptor, so both reach the same file even
        // if the name is replaced meanwhile. O_NOFOLLOW refuses a link as the last part of the
        // path, and O_NONBLOCK keeps a FIFO from blocking the open.
        const int fd = open(osTo->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *osTo);
            return false;
        }
        // Owner first, then the mode. Only a privileged process may give a file away; elsewhere
        // the owner stays the caller.
        const bool owned = fchown(fd, source.st_uid, source.st_gid) == 0 ||
                           fchown(fd, static_cast<uid_t>(-1), source.st_gid) == 0;
        static_cast<void>(owned);  // the group is kept only where the caller belongs to it
        // Without set-id bits: a replaced file never passes on more than its permissions.
        const bool moded = fchmod(fd, source.st_mode & 01777) == 0;
        // Only the mode decides the result. The mask drops the file type and set-id bits but keeps
        // the sticky bit: a source mode of 0104755 is applied as 0755. The error is read before
        // close can change errno.
        if (!moded) SetLastErrorFromErrno();
        close(fd);
        if (moded) durability::AccessCopied(from, to);
        return moded;
    });
}

}  // namespace nol::platform
