// Helpers shared by the Win32 files of the platform layer. This header is the one place that
// includes <windows.h>; the macros it defines over names of platform.h are taken back first.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// <windows.h> turns these into their ...W names, which would rename the functions of platform.h.
#undef CopyFile
#undef DeleteFile
#undef GetFileAttributes
#undef GetFullPathName
#undef LoadLibrary
#undef MoveFile
#undef ReplaceFile

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/without_throwing.h"

static_assert(sizeof(NolChar) == sizeof(wchar_t), "NolChar is the UTF-16 unit of the Win32 API");

namespace nol::platform::win32 {

// 4 for a path that starts "\\?\" (extended length) or "\\.\" (device namespace), else 0.
size_t RootPrefixLength(std::wstring_view path) noexcept;

// A path as every file call here takes it (CreateFileW, GetFileAttributesW, DeleteFileW,
// MoveFileExW, FindFirstFileW, the security and attribute calls, _wfopen): one whose full form
// has kExtendedFrom characters or more becomes "\\?\C:\..." or "\\?\UNC\server\share\...",
// which the system takes beyond MAX_PATH. The library keeps host paths within 259 characters, but
// the names it stages and keeps beside a target are longer than the target's own. Shorter paths,
// devices and paths already in that form are used as they are. Never throws.
class FilePath {
  public:
    // The shortest limit among the calls: a folder may not be created with more (MAX_PATH - 12).
    static constexpr size_t kExtendedFrom = 248;

    explicit FilePath(const wchar_t *path) noexcept;
    FilePath(const FilePath &) = delete;
    FilePath &operator=(const FilePath &) = delete;
    const wchar_t *c_str() const { return extended_.empty() ? path_ : extended_.c_str(); }

  private:
    const wchar_t *path_;
    std::wstring extended_;
};

// Closes a kernel handle on every way out.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle &) = delete;
    ScopedHandle &operator=(const ScopedHandle &) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

// A security descriptor that grants the file's owner alone full access (for decrypted
// content), or none (the folder's inherited access) when it cannot be made. `moreAces`, SDDL
// access entries, grants others access too.
class OwnerOnlyAccess {
  public:
    explicit OwnerOnlyAccess(const wchar_t *moreAces = L"");
    ~OwnerOnlyAccess();
    OwnerOnlyAccess(const OwnerOnlyAccess &) = delete;
    OwnerOnlyAccess &operator=(const OwnerOnlyAccess &) = delete;
    SECURITY_ATTRIBUTES *attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

  private:
    void *descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_ = {};
};

// Runs a rename, retrying for a bounded time while the file is held open by someone else for a
// moment (a virus scanner, an indexer): ERROR_SHARING_VIOLATION and ERROR_ACCESS_DENIED.
template <class Rename>
bool RetryWhileBusy(Rename &&rename) {
    constexpr int kAttempts = 40;
    constexpr DWORD kPauseMs = 25;  // about a second in all
    for (int attempt = 1;; ++attempt) {
        if (rename()) return true;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
            attempt == kAttempts) {
            return false;
        }
        ::Sleep(kPauseMs);
        ::SetLastError(error);
    }
}

}  // namespace nol::platform::win32
