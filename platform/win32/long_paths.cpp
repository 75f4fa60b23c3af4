// Paths beyond MAX_PATH: the extended-length form that the W file calls take at any length.
#include <cwchar>

#include "platform/win32/internal.h"

namespace nol::platform::win32 {
namespace {

// "C:\..." or "\\server\share\...", with either separator.
bool IsFullPath(const wchar_t *path, size_t length) {
    if (length >= 3 && path[1] == L':' && IsPathSeparator(path[2])) return true;
    return length >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

}  // namespace

size_t RootPrefixLength(std::wstring_view path) noexcept {
    return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' &&
                   (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\'
               ? 4
               : 0;
}

FilePath::FilePath(const wchar_t *path) noexcept : path_(path) {
    if (path == nullptr) return;
    const size_t length = std::wcslen(path);
    // Already in the extended form, or a device ("\\.\"): the system takes it as it is.
    if (RootPrefixLength(std::wstring_view(path, length)) != 0) return;
    if (IsFullPath(path, length) && length < kExtendedFrom) return;
    try {
        // The extended form skips the system's own normalisation: '/' and "." or ".." steps, a
        // relative path and trailing dots are resolved here first, as the short form has them.
        const DWORD needed = ::GetFullPathNameW(path, 0, nullptr, nullptr);
        if (needed == 0) return;
        std::wstring full(needed, L'\0');
        const DWORD written = ::GetFullPathNameW(path, needed, full.data(), nullptr);
        if (written == 0 || written >= needed) return;
        full.resize(written);
        if (full.size() < kExtendedFrom) return;
        if (full[1] == L':' && full[2] == L'\\') {
            extended_ = L"\\\\?\\" + full;
        } else if (full[0] == L'\\' && full[1] == L'\\' && full[2] != L'?' && full[2] != L'.') {
            extended_ = L"\\\\?\\UNC\\" + full.substr(2);
        }
    } catch (const std::bad_alloc &) {
        // The path as it came: beyond MAX_PATH the call then fails as it would have.
        extended_.clear();
    }
}

}  // namespace nol::platform::win32
