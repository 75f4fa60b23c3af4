// Folder enumeration: FindFirstFileW / FindNextFileW / FindClose.
#include "platform/win32/internal.h"

namespace nol::platform {
namespace {

void Fill(const WIN32_FIND_DATAW &data, DirectoryEntry *entry) {
    entry->name = data.cFileName;
    entry->attributes = data.dwFileAttributes;
}

}  // namespace

DirectoryEnumeration::~DirectoryEnumeration() {
    Close();
}

bool DirectoryEnumeration::Open(const NolChar *pattern, DirectoryEntry *first) {
    Close();
    if (pattern == nullptr || first == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return WithoutThrowing(false, [&] {
        // The same one pattern form as on every platform: "folder\*" or a bare "*". The '?' of
        // an extended-length or device prefix ("\\?\C:\...", "\\?\UNC\...") is no wildcard.
        const String text(pattern);
        const size_t length = text.size();
        const size_t prefix = win32::RootPrefixLength(text);
        if (length == 0 || text.back() != L'*' ||
            (length > 1 && text[length - 2] != L'\\' && text[length - 2] != L'/') ||
            text.find_first_of(L"*?", prefix) != length - 1) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        WIN32_FIND_DATAW data;
        HANDLE handle = ::FindFirstFileW(win32::FilePath(pattern).c_str(), &data);
        if (handle == INVALID_HANDLE_VALUE) {
            // An empty folder still has "." (none only at a drive's root): a folder that is not
            // there is a missing path, as on every platform.
            if (::GetLastError() == ERROR_FILE_NOT_FOUND) ::SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        handle_ = handle;
        Fill(data, first);
        return true;
    });
}

bool DirectoryEnumeration::Next(DirectoryEntry *entry) {
    if (handle_ == nullptr || entry == nullptr) {
        ::SetLastError(handle_ == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return false;
    }
    return WithoutThrowing(false, [&] {
        WIN32_FIND_DATAW data;
        if (!::FindNextFileW(static_cast<HANDLE>(handle_), &data)) return false;
        Fill(data, entry);
        return true;
    });
}

void DirectoryEnumeration::Close() {
    if (handle_ != nullptr) {
        ::FindClose(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

}  // namespace nol::platform
