// The system's words for an error code and the free space of a volume (POSIX). LastError() holds
// the Win32 code that errno was turned into; it is turned back for strerror.
#include "platform/error_text.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/internal.h"

namespace nol::platform {
namespace {

using namespace posix;

int ErrnoOf(uint32_t code) {
    switch (code) {
        case kErrorFileNotFound:
            return ENOENT;
        case kErrorPathNotFound:
            return ENOTDIR;
        case kErrorAccessDenied:
            return EACCES;
        case kErrorNotEnoughMemory:
            return ENOMEM;
        case kErrorInvalidParameter:
            return EINVAL;
        case kErrorTooManyOpenFiles:
            return EMFILE;
        case kErrorFileExists:
        case kErrorAlreadyExists:
            return EEXIST;
        case kErrorDirNotEmpty:
            return ENOTEMPTY;
        case kErrorFilenameTooLong:
            return ENAMETOOLONG;
        case kErrorCantResolveFilename:
            return ELOOP;
        case kErrorWriteProtect:
            return EROFS;
        case kErrorDiskFull:
            return ENOSPC;
        case kErrorNotSameDevice:
            return EXDEV;
        case kErrorSharingViolation:
            return EBUSY;
        case kErrorGenFailure:
            return EIO;
        default:
            return 0;
    }
}

}  // namespace

std::string SystemErrorText(uint32_t code) {
    const int error = ErrnoOf(code);
    if (error == 0) return "error " + std::to_string(code);
    return std::strerror(error);
}

std::optional<uint64_t> FreeDiskSpace(const std::string &folder) {
    struct statvfs info;
    if (statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace nol::platform
