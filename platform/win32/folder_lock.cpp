// Folder locks: LockFileEx, shared or exclusive, on the lock file "~nol_lock" in the folder. The
// folder itself stays open without delete sharing while it is held, so it cannot be renamed away
// from under its lock file's path.
//
// The last holder marks the lock file for deletion before it closes it. Until every handle to a
// file so marked is closed, nobody can open it (the open fails with access denied) and a holder
// that opened it just before sees it pending deletion once locked: both start again.
#include <string>

#include "platform/folder_lock.h"
#include "platform/win32/internal.h"

namespace nol::platform {

using win32::ScopedHandle;

namespace {

constexpr DWORD kNotAFileAttributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// Beside this process's user, the system and administrators; nobody else may open the lock
// file, so a user who cannot write the folder cannot hold its writers off.
constexpr const wchar_t *kLockFileAces = L"(A;;FA;;;SY)(A;;FA;;;BA)";

bool PendingDeletion(HANDLE file) {
    FILE_STANDARD_INFO info = {};
    return ::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) &&
           info.DeletePending;
}

// Why the lock file could not be opened with access denied: what its name holds tells.
LockStatus DeniedStatus(const wchar_t *path) {
    const DWORD attributes = ::GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & kNotAFileAttributes) ? LockStatus::kNotAFile
                                                  : LockStatus::kNotOpenable;
    }
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return LockStatus::kCannotCreate;  // no file, and this process may not make one
        case ERROR_ACCESS_DENIED:
            ::SetLastError(ERROR_LOCK_VIOLATION);
            return LockStatus::kBusy;  // a file pending deletion: its last holder is closing it
        default:
            return LockStatus::kFailed;
    }
}

// Opens the lock file, making it when there is none; a reparse point (a link) is opened as
// itself, never followed, and refused like a folder.
bool OpenLockFile(const std::wstring &path, HANDLE *file, LockStatus *status) {
    const win32::FilePath name(path.c_str());
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNotAFileAttributes)) {
        *status = LockStatus::kNotAFile;
        return false;
    }
    win32::OwnerOnlyAccess access(kLockFileAces);
    *file = ::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, access.attributes(), OPEN_ALWAYS,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (*file == INVALID_HANDLE_VALUE) {
        switch (::GetLastError()) {
            case ERROR_SHARING_VIOLATION:
                *status = LockStatus::kInUse;
                break;
            case ERROR_ACCESS_DENIED:
                *status = DeniedStatus(name.c_str());
                break;
            case ERROR_WRITE_PROTECT:
            case ERROR_DISK_FULL:
                *status = LockStatus::kCannotCreate;
                break;
            default:
                *status = LockStatus::kFailed;
        }
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(*file, &info) ||
        (info.dwFileAttributes & kNotAFileAttributes)) {
        ::CloseHandle(*file);
        *status = LockStatus::kNotAFile;
        return false;
    }
    return true;
}

bool LockRange(HANDLE file, LockMode mode) {
    OVERLAPPED at = {};
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return ::LockFileEx(file, flags, 0, 1, 0, &at);
}

}  // namespace

bool FolderLock::Open(const NolChar *folder) {
    Release();
    if (folder == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return WithoutThrowing(false, [&] {
        std::wstring path(folder);
        if (path.empty()) path = L".";
        // No delete sharing: the folder cannot be renamed or removed while it is held.
        HANDLE handle = ::CreateFileW(win32::FilePath(path.c_str()).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        ScopedHandle opened(handle);
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!::GetFileInformationByHandle(handle, &info)) return false;
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            ::SetLastError(ERROR_DIRECTORY);
            return false;
        }
        if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
        lockPath_ = path + kLockFileName;
        identity_ = {info.dwVolumeSerialNumber,
                     (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
        folder_ = reinterpret_cast<intptr_t>(opened.release());
        return true;
    });
}

LockStatus FolderLock::TryLock(LockMode mode) {
    Unlock();
    if (folder_ == -1) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return LockStatus::kFailed;
    }
    return WithoutThrowing(LockStatus::kFailed, [&] {
        for (int round = 0; round < folder_lock::kRounds; ++round) {
            HANDLE file = INVALID_HANDLE_VALUE;
            LockStatus status = LockStatus::kFailed;
            if (!OpenLockFile(lockPath_, &file, &status)) return status;
            ScopedHandle handle(file);
            folder_lock::RunHook();
            if (!LockRange(file, mode)) {
                if (::GetLastError() != ERROR_LOCK_VIOLATION &&
                    ::GetLastError() != ERROR_IO_PENDING) {
                    return LockStatus::kFailed;
                }
                ::SetLastError(ERROR_LOCK_VIOLATION);
                return LockStatus::kBusy;
            }
            if (PendingDeletion(file)) continue;  // see the file comment
            lock_ = reinterpret_cast<intptr_t>(handle.release());
            mode_ = mode;
            return LockStatus::kHeld;
        }
        ::SetLastError(ERROR_LOCK_VIOLATION);
        return LockStatus::kBusy;
    });
}

void FolderLock::Unlock() {
    if (lock_ == -1) return;
    HANDLE file = reinterpret_cast<HANDLE>(lock_);
    lock_ = -1;
    // The last holder (a shared one finds out by asking for the lock exclusively) marks the file
    // for deletion; it goes when the last handle to it closes.
    bool last = mode_ == LockMode::kExclusive;
    if (!last) {
        OVERLAPPED at = {};
        ::UnlockFileEx(file, 0, 1, 0, &at);
        last = LockRange(file, LockMode::kExclusive);
    }
    if (last) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    }
    ::CloseHandle(file);
}

void FolderLock::Release() {
    Unlock();
    if (folder_ != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(folder_));
        folder_ = -1;
    }
    identity_ = {};
}

}  // namespace nol::platform
