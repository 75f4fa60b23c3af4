// Last errors: the thread's Win32 code, and its translation from errno.
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/internal.h"

namespace nol::platform {
namespace {

// Each thread has its own code, starting at 0. SetLastError overwrites it and reading does not
// clear it.
thread_local uint32_t t_lastError = 0;

// The folder part of an operating-system path ("." when it has none).
std::string ParentOf(const std::string &osPath) {
    // Trailing slashes are skipped first: in "/a/b//" the last name ends at index 3, the slash
    // before it is at 2, and the folder part is "/a".
    size_t end = osPath.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const size_t slash = osPath.rfind('/', end);
    if (slash == std::string::npos) return ".";
    end = osPath.find_last_not_of('/', slash);
    // Only slashes before the name means the parent is the root, as for "/a".
    return end == std::string::npos ? "/" : osPath.substr(0, end + 1);
}

}  // namespace

uint32_t LastError() {
    return t_lastError;
}
void SetLastError(uint32_t code) {
    t_lastError = code;
}

namespace posix {

// Sees only the number, so ENOENT is always a missing file here; SetLastErrorForPath makes the
// distinction that needs the path. Unlisted values become a general failure, so an error is not
// lost.
uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
            return kErrorAccessDenied;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EEXIST:
            return kErrorAlreadyExists;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case ELOOP:
            return kErrorCantResolveFilename;
        case EROFS:
            return kErrorWriteProtect;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case EXDEV:
            return kErrorNotSameDevice;
        case EBUSY:
        case ETXTBSY:
            return kErrorSharingViolation;
        default:
            return kErrorGenFailure;
    }
}

// Call it directly after the failing call, before cleanup such as close can change errno.
void SetLastErrorFromErrno() {
    SetLastError(ErrorFromErrno(errno));
}

// Follows links, so a dangling link does not exist here, nor does a path that stat may not reach.
// A failure overwrites errno.
bool Exists(const std::string &osPath) {
    struct stat info;
    return stat(osPath.c_str(), &info) == 0;
}

// The error is passed in because Exists can change errno. With ENOENT for "/a/b", a missing "/a"
// gives path not found, while an existing "/a" gives file not found.
void SetLastErrorForPath(int error, const std::string &osPath) {
    if (error == ENOENT && !Exists(ParentOf(osPath))) {
        SetLastError(kErrorPathNotFound);
        return;
    }
    SetLastError(ErrorFromErrno(error));
}

}  // namespace posix
}  // namespace nol::platform
