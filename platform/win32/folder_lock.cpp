// Folder locks: a lock file in the folder, opened exclusively and deleted on close, so that it
// ends with its process, even on a kill.
#include <string>

#include "platform/win32/internal.h"

namespace nol::platform {

FolderLock::~FolderLock() {
    Release();
}

bool FolderLock::TryAcquire(const NolChar *folder) {
    Release();
    if (folder == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return win32::WithoutThrowing(false, [&] {
        std::wstring path(folder);
        if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
        path += L"~nol_lock";
        HANDLE handle = ::CreateFileW(win32::FilePath(path.c_str()).c_str(),
                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                          FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_SHARING_VIOLATION) ::SetLastError(ERROR_LOCK_VIOLATION);
            return false;
        }
        handle_ = reinterpret_cast<intptr_t>(handle);
        return true;
    });
}

void FolderLock::Release() {
    if (handle_ != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

}  // namespace nol::platform
