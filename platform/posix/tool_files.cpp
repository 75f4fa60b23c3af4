// The tool's own files and folders (POSIX): its private working folder and its run mark, the
// removal of the folders of dead runs, removing a tree without following links, writing into
// FIFOs and devices, its own executable.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tool_files.h"

namespace nol::platform {
namespace {

std::string Reason(const std::string &what, const std::string &path, int error) {
    return what + " '" + path + "': " + std::strerror(error);
}

constexpr int kMaxDepth = 64;

// Empties the folder open as `fd` and closes it; its entries are removed relative to it, so a
// folder replaced by a link meanwhile is never entered. False when something stays.
bool EmptyFolder(int fd, int depth) {
    DIR *folder = fdopendir(fd);
    if (folder == nullptr) {
        close(fd);
        return false;
    }
    bool emptied = true;
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *entry = readdir(folder)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
    }
    for (const std::string &name : names) {
        if (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
            emptied = false;
            continue;
        }
        // A folder (Linux says EISDIR, others EPERM): empty it first. The depth limit keeps a
        // hostile tree from exhausting the descriptors.
        if (depth >= kMaxDepth) {
            emptied = false;
            continue;
        }
        const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !EmptyFolder(child, depth + 1)) {
            emptied = false;
            continue;
        }
        if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) emptied = false;
    }
    closedir(folder);
    return emptied;
}

constexpr char kRunMarkName[] = "~nolpatch_run.lock";
constexpr char kRunMarkFresh[] = "~nolpatch_run.new";
constexpr size_t kRandomPart = 6;  // mkdtemp's XXXXXX

std::string TemporaryRoot(const std::string &parent) {
    if (!parent.empty()) return parent;
    const char *tmpdir = std::getenv("TMPDIR");
    return (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
}

bool IsPrivateFolderName(const std::string &name, const std::string &prefix) {
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// The folder `name` in `root`, open, when it is a folder of this user's (not a link); -1 if not.
int OpenOwnFolder(int root, const char *name) {
    struct stat named {};
    if (fstatat(root, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        named.st_uid != geteuid()) {
        return -1;
    }
    const int fd = openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev ||
                    opened.st_ino != named.st_ino)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The run mark of the folder open as `folder`, locked, when its run is over; -1 otherwise (no
// mark, not this user's regular file, or held by a live run).
int TakeDeadMark(int folder) {
    const int fd = openat(folder, kRunMarkName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool RunMark::Place(const std::string &folder, std::string *error) {
    Release();
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        *error = Reason("cannot open the private folder", folder, errno);
        return false;
    }
    // Locked before it has its name: a run that looks at the folder meanwhile finds no mark, or a
    // held one, never a free one. The name is linked, so that it never replaces another mark.
    const int fd =
        openat(dir, kRunMarkFresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool placed = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                        linkat(dir, kRunMarkFresh, dir, kRunMarkName, 0) == 0;
    const int failure = errno;
    if (fd >= 0) unlinkat(dir, kRunMarkFresh, 0);
    close(dir);
    if (!placed) {
        if (fd >= 0) close(fd);
        *error = Reason("cannot mark the private folder", folder, failure);
        return false;
    }
    handle_ = fd;
    return true;
}

void RunMark::Release() {
    if (handle_ != -1) close(static_cast<int>(handle_));
    handle_ = -1;
}

int RemoveDeadPrivateFolders(const std::string &parent, const std::string &prefix) {
    const std::string base = TemporaryRoot(parent);
    const int root = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return 0;
    std::vector<std::string> names;
    const int listingFd = dup(root);
    if (DIR *listing = listingFd >= 0 ? fdopendir(listingFd) : nullptr) {
        while (const dirent *entry = readdir(listing)) {
            if (IsPrivateFolderName(entry->d_name, prefix)) names.emplace_back(entry->d_name);
        }
        closedir(listing);
    } else if (listingFd >= 0) {
        close(listingFd);
    }
    int removed = 0;
    for (const std::string &name : names) {
        const int folder = OpenOwnFolder(root, name.c_str());
        if (folder < 0) continue;
        // The mark stays locked while the folder goes, so that a second run that looks at it
        // meanwhile leaves it to this one.
        const int mark = TakeDeadMark(folder);
        if (mark >= 0 && EmptyFolder(folder, 0)) {
            if (unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
        } else if (mark < 0) {
            close(folder);
        }
        if (mark >= 0) close(mark);
    }
    close(root);
    return removed;
}

bool CreatePrivateFolder(const std::string &parent, const std::string &prefix, std::string *path,
                         std::string *error) {
    const std::string base = TemporaryRoot(parent);
    std::string pattern = base;
    if (pattern.back() != '/') pattern += '/';
    pattern += prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {  // mode 0700
        *error = Reason("cannot create a private folder in", base, errno);
        return false;
    }
    *path = pattern;
    return true;
}

bool RemoveTree(const std::string &path) {
    if (path.empty()) return false;
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool emptied = EmptyFolder(fd, 0);
    return (rmdir(path.c_str()) == 0 || errno == ENOENT) && emptied;
}

std::FILE *OpenExistingForWriting(const std::string &path, std::string *error) {
    // No O_CREAT: if the FIFO or device went away, nothing is made in its place. O_NOCTTY: a
    // terminal named as output does not become the controlling terminal.
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason("cannot open", path, errno);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
        *error = "'" + path + "' changed while it was opened";
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        *error = Reason("cannot open", path, errno);
        close(fd);
    }
    return file;
}

std::string ExecutablePath() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace nol::platform
