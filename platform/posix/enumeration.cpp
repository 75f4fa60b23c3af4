// Folder enumeration in the manner of FindFirstFileW: "." and ".." first, then the entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/posix/internal.h"

namespace nol::platform {
namespace {

using namespace posix;

// The state behind handle_ between Open and Close. It owns the folder stream and closes it when
// deleted; a copy would close the same stream twice, hence no copying.
struct Enumeration {
    DIR *dir = nullptr;
    bool dotDotPending = true;  // "." came with Open; ".." comes next, then the real entries

    Enumeration() = default;
    Enumeration(const Enumeration &) = delete;
    Enumeration &operator=(const Enumeration &) = delete;
    ~Enumeration() {
        if (dir != nullptr) closedir(dir);
    }
};

// "." (dots 1) or ".." (dots 2).
void SetDotEntry(DirectoryEntry *entry, size_t dots) {
    entry->name.assign(dots, u'.');
    entry->attributes = kAttributeDirectory;
}

}  // namespace

DirectoryEnumeration::~DirectoryEnumeration() {
    Close();
}

// Ends an earlier enumeration first, even if the new one then fails. On success it has already
// delivered ".", so the caller uses `first` before calling Next.
bool DirectoryEnumeration::Open(const NolChar *pattern, DirectoryEntry *first) {
    Close();
    if (pattern == nullptr || first == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return WithoutThrowing(false, [&] {
        // Only "folder\*" (or a bare "*" for the current folder) is supported.
        const size_t length = Length(pattern);
        // The pattern without its last unit: "src\*" gives "src\" and "*" gives an empty folder.
        // The test for 0 keeps length - 1 from wrapping round.
        const String folder(pattern, length == 0 ? 0 : length - 1);
        // "src*" fails because "src" does not end in a separator, and "a?\*" fails because a
        // wildcard is left in the folder part.
        if (length == 0 || pattern[length - 1] != u'*' ||
            (!folder.empty() && !IsPathSeparator(folder.back())) ||
            folder.find_first_of(u"*?") != String::npos) {
            SetLastError(kErrorInvalidParameter);
            return false;
        }
        auto os = folder.empty() ? std::optional<std::string>(".") : OsPath(folder.c_str());
        if (!os) return false;
        // Created before opendir, so the stream has an owner as soon as it exists and each early
        // return frees both.
        auto enumeration = std::make_unique<Enumeration>();
        enumeration->dir = opendir(os->c_str());
        if (enumeration->dir == nullptr) {
            // A missing folder is a missing path, as FindFirstFileW reports it.
            SetLastError(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound
                                                             : ErrorFromErrno(errno));
            return false;
        }
        SetDotEntry(first, 1);
        // Ownership passes to handle_ only once nothing more can fail; until then it stays null
        // from the Close above.
        handle_ = enumeration.release();
        return true;
    });
}

bool DirectoryEnumeration::Next(DirectoryEntry *entry) {
    auto *enumeration = static_cast<Enumeration *>(handle_);
    if (enumeration == nullptr || entry == nullptr) {
        SetLastError(enumeration == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter);
        return false;
    }
    // ".." is made up here without reading the folder, so it comes second whatever order readdir
    // uses.
    if (enumeration->dotDotPending) {
        enumeration->dotDotPending = false;
        SetDotEntry(entry, 2);
        return true;
    }
    return WithoutThrowing(false, [&] {
        const int folder = dirfd(enumeration->dir);
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It is cleared on each pass because the checks on a skipped entry may have set
            // it.
            errno = 0;
            const dirent *found = readdir(enumeration->dir);
            if (found == nullptr) {
                SetLastError(errno == 0 ? kErrorNoMoreFiles : ErrorFromErrno(errno));
                return false;
            }
            const char *name = found->d_name;
            // Both were already delivered, so the real ones would be duplicates.
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // A link counts as what it points to; a dangling one as a plain file.
            struct stat info;
            // Stays true for a dangling link, which has no target to test; AttributesOf then
            // reports it as normal, not read-only.
            bool writable = true;
            // Names are resolved against the open folder's descriptor, so no full path is built
            // and a change of the current folder does not matter.
            if (fstatat(folder, name, &info, 0) == 0) {
                writable = faccessat(folder, name, W_OK, AT_EACCESS) == 0;
            } else if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;  // gone since readdir saw it
            }
            entry->name = FromOsName(name);
            entry->attributes = AttributesOf(info, writable);
            return true;
        }
    });
}

// May be called repeatedly: deleting null does nothing, and the handle is reset so that a later
// Next reports an invalid handle. The cast lets delete run the destructor that closes the folder.
void DirectoryEnumeration::Close() {
    delete static_cast<Enumeration *>(handle_);
    handle_ = nullptr;
}

}  // namespace nol::platform
