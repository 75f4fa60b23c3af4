// Files: attributes, sizes, streams over Win32 handles, exclusive creation, flushes, renames and
// access copies. Streams are the C runtime's, opened on a handle made by CreateFileW.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/durability_model.h"
#include "platform/file_faults.h"
#include "platform/win32/internal.h"

#include <sddl.h>  // after <windows.h>, which it needs

namespace nol::platform {
namespace win32 {

OwnerOnlyAccess::OwnerOnlyAccess(const wchar_t *moreAces) {
    // Protected (nothing inherited from the folder), full access for this process's user alone.
    // The user's own SID rather than OWNER RIGHTS, which Wine does not map to the file's owner.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    ScopedHandle tokenHandle(token);
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return;
    wchar_t *sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &sid)) return;
    const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")" + moreAces;
    ::LocalFree(sid);
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor_, nullptr)) {
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    } else {
        descriptor_ = nullptr;
    }
}

OwnerOnlyAccess::~OwnerOnlyAccess() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

}  // namespace win32

namespace {

using namespace win32;

// A C stream over `handle`, which it then owns; null (the handle closed) on failure.
std::FILE *StreamOf(HANDLE handle, int flags, const char *mode) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd == -1) {
        ::CloseHandle(handle);
        ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    std::FILE *file = _fdopen(fd, mode);
    if (file == nullptr) {
        _close(fd);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return file;
}

// The last error of a failed stream call: the C runtime keeps the system's code in _doserrno.
void SetLastErrorOfStream() {
    const unsigned long code = _doserrno;
    ::SetLastError(code != 0 ? static_cast<DWORD>(code) : ERROR_WRITE_FAULT);
}

bool IsFolder(const NolChar *path) {
    const DWORD attributes = ::GetFileAttributesW(FilePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

uint32_t GetFileAttributes(const NolChar *path) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return kInvalidFileAttributes;
    }
    return ::GetFileAttributesW(FilePath(path).c_str());
}

bool GetFileSize(const NolChar *path, uint64_t *size) {
    if (path == nullptr || size == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Attribute access only, as the size needs no more; a folder does not open this way.
    ScopedHandle file(::CreateFileW(FilePath(path).c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    LARGE_INTEGER bytes = {};
    if (!::GetFileSizeEx(file.get(), &bytes)) return false;
    *size = static_cast<uint64_t>(bytes.QuadPart);
    return true;
}

EntryStatus LookAtEntry(const NolChar *path) {
    EntryStatus status;
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return status;
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!::GetFileAttributesExW(FilePath(path).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            status.kind = EntryKind::kMissing;
        }
        return status;
    }
    const DWORD attributes = data.dwFileAttributes;
    status.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::kLink
                  : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::kFolder
                  : (attributes & FILE_ATTRIBUTE_DEVICE)      ? EntryKind::kOther
                                                              : EntryKind::kRegular;
    if (status.kind == EntryKind::kRegular) {
        status.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    return status;
}

bool DeleteFile(const NolChar *path) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FileOperationAllowed()) return false;
    durability::Deleting(path);
    const FilePath file(path);
    if (::DeleteFileW(file.c_str())) {
        durability::Deleted(path);
        return true;
    }
    // A read-only file is removed too, as POSIX removes a file whatever its mode: the old file a
    // commit kept aside keeps the attribute its host gave it.
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) !=
            FILE_ATTRIBUTE_READONLY ||
        !::SetFileAttributesW(file.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        ::SetLastError(error);
        return false;
    }
    if (::DeleteFileW(file.c_str())) {
        durability::Deleted(path);
        return true;
    }
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(file.c_str(), attributes);
    ::SetLastError(again);
    return false;
}

bool ReplaceFile(const NolChar *from, const NolChar *to) {
    if (from == nullptr || to == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FileOperationAllowed()) return false;
    // A folder at the target is refused at once, not retried as a busy file.
    if (IsFolder(to)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const FilePath source(from), target(to);
    durability::Deleting(to);
    const bool moved = RetryWhileBusy([&] {
        return ::MoveFileExW(source.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
    });
    if (moved) durability::Moved(from, to, true, true);
    return moved;
}

std::FILE *OpenFile(const NolChar *path, const char *mode) {
    if (path == nullptr || mode == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return WithoutThrowing<std::FILE *>(nullptr, [&]() -> std::FILE * {
        std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
        wideMode += L'N';  // not inherited by child processes
        _doserrno = 0;
        std::FILE *file = _wfopen(FilePath(path).c_str(), wideMode.c_str());
        if (file == nullptr) SetLastErrorOfStream();
        return file;
    });
}

std::FILE *CreateNewFile(const NolChar *path, FileContent content) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!FileOperationAllowed()) return nullptr;
    OwnerOnlyAccess ownerOnly;
    const FilePath file(path);
    // CREATE_NEW refuses anything at the name; a link there is not followed either.
    HANDLE handle =
        ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      content == FileContent::kPrivate ? ownerOnly.attributes() : nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS ||
            (error == ERROR_ACCESS_DENIED &&
             ::GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES)) {
            ::SetLastError(ERROR_FILE_EXISTS);
        }
        return nullptr;
    }
    std::FILE *stream = StreamOf(handle, _O_WRONLY, "wb");
    if (stream == nullptr) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(file.c_str());  // ours: created just now
        ::SetLastError(error);
        return nullptr;
    }
    durability::Created(path, stream);
    return stream;
}

std::FILE *OpenFileForReading(const NolChar *path) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = ::CreateFileW(FilePath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A device (a console, a pipe, "NUL") is refused without being read.
    BY_HANDLE_FILE_INFORMATION information = {};
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        ::CloseHandle(handle);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return StreamOf(handle, _O_RDONLY, "rb");
}

bool WriteFile(std::FILE *file, const void *data, size_t size) {
    if (file == nullptr || (data == nullptr && size != 0)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FileOperationAllowed()) {
        WriteShortBeforeFailing(file, data, size);
        return false;
    }
    if (size == 0) return true;  // fwrite may not be handed a null buffer, even for nothing
    _doserrno = 0;
    const bool written = std::fwrite(data, 1, size, file) == size;
    durability::Written(file);  // even a short write may have changed the file
    if (!written) {
        SetLastErrorOfStream();
        return false;
    }
    return true;
}

bool FlushFile(std::FILE *file) {
    if (file == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FileOperationAllowed()) return false;
    _doserrno = 0;
    if (std::fflush(file) != 0) {
        SetLastErrorOfStream();
        return false;
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!::FlushFileBuffers(handle)) return false;
    durability::FileFlushed(file);
    return true;
}

bool CloseFile(std::FILE *file) {
    if (file == nullptr) return true;
    const bool allowed = FileOperationAllowed();
    durability::Closed(file);
    // The stream is closed either way, so that an injected failure leaks nothing.
    _doserrno = 0;
    if (std::fclose(file) != 0) {
        SetLastErrorOfStream();
        return false;
    }
    if (!allowed) ::SetLastError(ERROR_DISK_FULL);
    return allowed;
}

bool FlushFolder(const NolChar *folder) {
    if (folder == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // MoveFileExW with MOVEFILE_WRITE_THROUGH has already made the entries durable.
    if (!FileOperationAllowed()) return false;
    durability::FolderFlushed(folder, false);
    return true;
}

bool MoveFile(const NolChar *from, const NolChar *to) {
    if (from == nullptr || to == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FileOperationAllowed()) return false;
    const FilePath source(from), target(to);
    const bool moved = RetryWhileBusy([&] {
        return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
    });
    if (moved) durability::Moved(from, to, false, true);
    return moved;
}

bool CopyFileAccess(const NolChar *from, const NolChar *to) {
    if (from == nullptr || to == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FileOperationAllowed()) return false;
    const FilePath source(from), target(to);
    return WithoutThrowing(false, [&] {
        const DWORD attributes = ::GetFileAttributesW(source.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;
        if (attributes &
            (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // The access list always; owner and group only where this process may set them.
        for (const SECURITY_INFORMATION part :
             {SECURITY_INFORMATION{DACL_SECURITY_INFORMATION},
              SECURITY_INFORMATION{OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION}}) {
            DWORD needed = 0;
            ::GetFileSecurityW(source.c_str(), part, nullptr, 0, &needed);
            if (needed == 0) {
                if (part == DACL_SECURITY_INFORMATION) return false;
                continue;
            }
            std::string descriptor(needed, '\0');
            const bool copied =
                ::GetFileSecurityW(source.c_str(), part, descriptor.data(), needed, &needed) &&
                ::SetFileSecurityW(target.c_str(), part, descriptor.data());
            if (!copied && part == DACL_SECURITY_INFORMATION) return false;
        }
        constexpr DWORD kCopied = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        const DWORD kept = attributes & kCopied;
        if (!::SetFileAttributesW(target.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL)) {
            return false;
        }
        durability::AccessCopied(from, to);
        return true;
    });
}

}  // namespace nol::platform
