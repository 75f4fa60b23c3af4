// Mapped files: CreateFileMappingW + MapViewOfFile over a file read whole, or over one created new
// and written through the view.
#include "platform/durability_model.h"
#include "platform/file_faults.h"
#include "platform/win32/internal.h"

namespace nol::platform {

using namespace win32;

namespace {

// Maps all of `file` (a size above 0); null with the last error set on failure.
void *MapWhole(HANDLE file, bool writable) {
    ScopedHandle section(::CreateFileMappingW(
        file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr));
    if (!section.valid()) return nullptr;
    // The view keeps the section alive after its handle is closed.
    return ::MapViewOfFile(section.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
}

}  // namespace

MappedFile::~MappedFile() {
    Close();
}

bool MappedFile::OpenForReading(const NolChar *path) {
    Close();
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ScopedHandle file(::CreateFileW(FilePath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    LARGE_INTEGER bytes = {};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!::GetFileSizeEx(file.get(), &bytes)) return false;
    if (static_cast<uint64_t>(bytes.QuadPart) > SIZE_MAX) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (bytes.QuadPart > 0) {
        view_ = MapWhole(file.get(), false);
        if (view_ == nullptr) return false;
    }
    size_ = static_cast<size_t>(bytes.QuadPart);
    handle_ = reinterpret_cast<intptr_t>(file.release());
    return true;
}

bool MappedFile::CreateForWriting(const NolChar *path, uint64_t size) {
    Close();
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!FileOperationAllowed()) return false;
    if (size > SIZE_MAX) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    OwnerOnlyAccess ownerOnly;
    const FilePath name(path);
    ScopedHandle file(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    ownerOnly.attributes(), CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        if (::GetLastError() == ERROR_ALREADY_EXISTS) ::SetLastError(ERROR_FILE_EXISTS);
        return false;
    }
    // Setting the end allocates the blocks now, so that a full disk fails here and not as a fault
    // while the view is written.
    LARGE_INTEGER end = {};
    end.QuadPart = static_cast<LONGLONG>(size);
    void *view = nullptr;
    const bool sized =
        ::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.get());
    if (sized && size > 0) view = MapWhole(file.get(), true);
    if (!sized || (size > 0 && view == nullptr)) {
        const DWORD error = ::GetLastError();
        file.reset();
        ::DeleteFileW(name.c_str());  // ours: created just now
        ::SetLastError(error);
        return false;
    }
    view_ = view;
    size_ = static_cast<size_t>(size);
    writable_ = true;
    handle_ = reinterpret_cast<intptr_t>(file.release());
    durability::Created(path, nullptr);
    return true;
}

bool MappedFile::Close() {
    bool ok = true;
    if (view_ != nullptr) {
        if (writable_ && !::FlushViewOfFile(view_, 0)) ok = false;
        if (!::UnmapViewOfFile(view_)) ok = false;
        view_ = nullptr;
    }
    if (handle_ != -1) {
        if (!::CloseHandle(reinterpret_cast<HANDLE>(handle_))) ok = false;
        handle_ = -1;
    }
    size_ = 0;
    writable_ = false;
    return ok;
}

}  // namespace nol::platform
