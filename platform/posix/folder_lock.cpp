// Folder locks: flock on the folder itself, which dies with its process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal.h"

namespace nol::platform {

using namespace posix;

FolderLock::~FolderLock() {
    Release();
}

bool FolderLock::TryAcquire(const NolChar *folder) {
    Release();
    return WithoutThrowing(false, [&] {
        const auto os = OsPath(folder);
        if (!os) return false;
        const int fd = open(os->empty() ? "." : os->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorForPath(errno, *os);
            return false;
        }
        // flock belongs to the open file description: it ends with the process, even on a kill.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            SetLastError(errno == EWOULDBLOCK ? kErrorLockViolation : ErrorFromErrno(errno));
            close(fd);
            return false;
        }
        handle_ = fd;
        return true;
    });
}

void FolderLock::Release() {
    if (handle_ != -1) {
        close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

}  // namespace nol::platform
