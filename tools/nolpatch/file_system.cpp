#include "tools/nolpatch/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef NOLPATCH_ENGINE_RELATIVE_DIR
#define NOLPATCH_ENGINE_RELATIVE_DIR "../lib/nolpatch/engine"
#endif
#ifndef NOLPATCH_BUILD_ENGINE_DIR
#define NOLPATCH_BUILD_ENGINE_DIR ""
#endif

namespace nolcli {
namespace {

std::string ErrnoText(const std::string &what, const fs::path &path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool WriteAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool HoldsEngine(const fs::path &folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "pbld64.dll", ec) &&
           fs::is_regular_file(folder / "patchw64.dll", ec);
}

}  // namespace

// ---- PrivateTempFolder -------------------------------------------------------------------

PrivateTempFolder::~PrivateTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool PrivateTempFolder::Create(std::string *error) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/nolpatch-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = ErrnoText("cannot create a working folder", pattern, errno);
        return false;
    }
    path_ = pattern;
    return true;
}

// ---- AtomicOutput ------------------------------------------------------------------------

AtomicOutput::~AtomicOutput() {
    if (!temporary_.empty() && !committed_) unlink(temporary_.c_str());
}

bool AtomicOutput::Create(const fs::path &target, std::string *error) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        *error = target.string() + " is a folder";
        return false;
    }
    target_ = target;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ".nolpatch-XXXXXX.tmp").string();
    const int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) {
        *error = ErrnoText("cannot create a file in", folder, errno);
        return false;
    }
    close(fd);
    temporary_ = pattern;
    return true;
}

bool AtomicOutput::Write(const std::vector<uint8_t> &bytes, std::string *error) {
    const int fd = open(temporary_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText("cannot write", temporary_, errno);
        return false;
    }
    const bool written = WriteAll(fd, bytes.data(), bytes.size());
    const int writeErrno = errno;
    if (close(fd) != 0 || !written) {
        *error = ErrnoText("cannot write", temporary_, written ? errno : writeErrno);
        return false;
    }
    return true;
}

bool AtomicOutput::Commit(std::string *error) {
    const int fd = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText("cannot open", temporary_, errno);
        return false;
    }
    const bool synced = fchmod(fd, 0666 & ~CurrentUmask()) == 0 && fsync(fd) == 0;
    const int syncErrno = errno;
    close(fd);
    if (!synced) {
        *error = ErrnoText("cannot finish", temporary_, syncErrno);
        return false;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = ErrnoText("cannot create", target_, errno);
        return false;
    }
    committed_ = true;
    return true;
}

// ---- Reading -----------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> ReadWholeFile(const fs::path &path, uint64_t limit,
                                                  bool *missing, std::string *error) {
    *missing = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        *error = ErrnoText("cannot open", path, errno);
        return std::nullopt;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = path.string() + " is not a regular file";
        close(fd);
        return std::nullopt;
    }
    if (static_cast<uint64_t>(info.st_size) >= limit) {
        *error = path.string() + " is too large (" + std::to_string(info.st_size) +
                 " bytes; the limit is " + std::to_string(limit - 1) + ")";
        close(fd);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(info.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = ErrnoText("cannot read", path, errno);
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<size_t>(n) >= limit) {
            *error = path.string() + " grew past the size limit while being read";
            close(fd);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return bytes;
}

// ---- Engine folder -----------------------------------------------------------------------

fs::path ExecutableFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

fs::path DefaultEngineFolder(std::vector<fs::path> *looked) {
    std::vector<fs::path> candidates;
    const fs::path exeFolder = ExecutableFolder();
    if (!exeFolder.empty()) {
        candidates.push_back((exeFolder / NOLPATCH_ENGINE_RELATIVE_DIR).lexically_normal());
    }
    if (*NOLPATCH_BUILD_ENGINE_DIR != '\0') candidates.emplace_back(NOLPATCH_BUILD_ENGINE_DIR);
    for (const auto &candidate : candidates) {
        looked->push_back(candidate);
        if (HoldsEngine(candidate)) return candidate;
    }
    return {};
}

}  // namespace nolcli
