// Mapped files: mmap of a file read whole, or of one created new and written through the view.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durability_model.h"
#include "platform/file_faults.h"
#include "platform/posix/internal.h"

namespace nol::platform {

using namespace posix;

MappedFile::~MappedFile() {
    Close();
}

bool MappedFile::OpenForReading(const NolChar *path) {
    Close();
    const auto os = OsPath(path);
    if (!os) return false;
    // Non-blocking, so that a FIFO at the path is refused below instead of waited on.
    const int fd = open(os->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorForPath(errno, *os);
        return false;
    }
    handle_ = fd;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        SetLastError(S_ISDIR(info.st_mode) ? kErrorAccessDenied : ErrorFromErrno(errno));
        Close();
        return false;
    }
    size_ = static_cast<size_t>(info.st_size);
    if (size_ == 0) return true;
    void *view = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (view == MAP_FAILED) {
        SetLastErrorFromErrno();
        Close();
        return false;
    }
    view_ = view;
    return true;
}

bool MappedFile::CreateForWriting(const NolChar *path, uint64_t size) {
    Close();
    const auto os = OsPath(path);
    if (!os) return false;
    if (!FileOperationAllowed()) return false;
    const int fd = open(os->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        SetLastErrorForPath(error, *os);
        if (error == EEXIST || error == ELOOP) SetLastError(kErrorFileExists);
        return false;
    }
    handle_ = fd;
    writable_ = true;
    // Reserve the blocks now, so that a full disk fails here and not as a fault while writing.
    if (size > 0 && posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
        SetLastError(kErrorDiskFull);
        Close();
        unlink(os->c_str());  // ours: created just now
        return false;
    }
    size_ = static_cast<size_t>(size);
    if (size_ == 0) {
        durability::Created(path, nullptr);
        return true;
    }
    void *view = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        SetLastErrorFromErrno();
        Close();
        unlink(os->c_str());
        return false;
    }
    view_ = view;
    durability::Created(path, nullptr);
    return true;
}

bool MappedFile::Close() {
    bool ok = true;
    if (view_ != nullptr) {
        if (writable_ && msync(view_, size_, MS_ASYNC) != 0) ok = false;
        if (munmap(view_, size_) != 0) ok = false;
        view_ = nullptr;
    }
    if (handle_ >= 0) {
        if (close(static_cast<int>(handle_)) != 0) ok = false;
        handle_ = -1;
    }
    size_ = 0;
    writable_ = false;
    return ok;
}

}  // namespace nol::platform
