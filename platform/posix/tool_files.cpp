// The tool's own files and folders (POSIX): its private working folder, removing a tree without
// following links, writing into FIFOs and devices, its own executable.
#include <dirent.h>
#include <fcntl.h>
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

}  // namespace

bool CreatePrivateFolder(const std::string &parent, const std::string &prefix, std::string *path,
                         std::string *error) {
    std::string base = parent;
    if (base.empty()) {
        const char *tmpdir = std::getenv("TMPDIR");
        base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    }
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
