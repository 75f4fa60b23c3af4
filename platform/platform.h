// The operating-system services the library needs, one small API over one implementation per
// platform (posix.cpp, win32.cpp). Nothing above this folder includes an operating-system header.
//
// Each function is shaped after the Win32 call it stands for, so that the Windows
// implementation is one call per function and the POSIX one emulates Windows rules: '\' is the
// separator ('/' accepted), full paths are resolved lexically, and the ANSI code page is
// Windows-1252.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "platform/string.h"

namespace nol::platform {

// Last-error codes the callers tell apart (the Win32 values).
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;  // a path too long for its room
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorNoUnicodeTranslation = 1113;

// The calling thread's last error, set by every function below that fails (GetLastError).
uint32_t LastError();
void SetLastError(uint32_t code);

// ---- Paths and files ---------------------------------------------------------------------

// '\' or '/': a path's separators, by the Windows rules the library follows on every platform.
constexpr bool IsPathSeparator(NolChar c) {
    return c == NOL_TEXT('\\') || c == NOL_TEXT('/');
}

// GetFullPathNameW: writes the absolute form of `path` ('\' separators, "." and ".." steps
// removed, a trailing separator kept, no link resolution) into `buffer` of `bufferUnits` units.
// Returns its length without the NUL when it fits, the units needed (NUL included) when it does
// not, and 0 on failure. On POSIX, relative paths resolve against the current folder and an
// absolute path starts with a separator (no drive letters).
uint32_t GetFullPathName(const NolChar *path, uint32_t bufferUnits, NolChar *buffer);

inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
inline constexpr uint32_t kAttributeReadOnly = 0x1;
inline constexpr uint32_t kAttributeDirectory = 0x10;
// Neither a regular file nor a folder: a FIFO, a device or a socket (FILE_ATTRIBUTE_DEVICE). Such
// an entry is never opened as a file of a set.
inline constexpr uint32_t kAttributeDevice = 0x40;
inline constexpr uint32_t kAttributeNormal = 0x80;

// GetFileAttributesW: kInvalidFileAttributes on failure.
uint32_t GetFileAttributes(const NolChar *path);

// Opens the file for attribute access only and reads its size (CreateFileW with no access,
// GetFileSizeEx). False when it cannot be opened or measured; a folder fails.
bool GetFileSize(const NolChar *path, uint64_t *size);

// What is at a path itself, a link not followed (lstat; GetFileAttributesExW, where a reparse
// point counts as a link). kUnknown when it cannot be looked at (LastError() tells why).
enum class EntryKind { kMissing, kRegular, kFolder, kLink, kOther, kUnknown };
struct EntryStatus {
    EntryKind kind = EntryKind::kUnknown;
    uint64_t size = 0;  // of a regular file
};
EntryStatus LookAtEntry(const NolChar *path);

// DeleteFileW.
bool DeleteFile(const NolChar *path);

// MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING), retried briefly where the platform reports
// a sharing violation. Atomic on the same volume.
bool ReplaceFile(const NolChar *from, const NolChar *to);

// _wfopen: a C stream for a UTF-16 path; mode as for fopen ("rb", "wb"). Null on failure.
std::FILE *OpenFile(const NolChar *path, const char *mode);

struct FileCloser {
    void operator()(std::FILE *f) const noexcept {
        if (f) std::fclose(f);
    }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// ---- Creating, flushing and committing files ----------------------------------------------
// Every file the library or the engine makes is created new, never through a link, so that a
// name planted in a folder cannot redirect what is written. Each function below is one file
// operation as the fault injection of the tests counts them (see FailFileOperationAt).

enum class FileContent {
    kPrivate,  // decrypted content: owner-only (POSIX 0600)
    kShared,   // encrypted or public content: the default mode (0666 & ~umask)
};

// CreateFileW(CREATE_NEW, no reparse-point following) / open(O_CREAT|O_EXCL|O_NOFOLLOW): a
// stream for writing a file that did not exist. Fails (kErrorFileExists) when anything, a
// dangling link included, is at `path`.
std::FILE *CreateNewFile(const NolChar *path, FileContent content);

// Opens an existing regular file for reading (_wfopen "rb"). A folder, FIFO, device or socket is
// refused without blocking and without being read.
std::FILE *OpenFileForReading(const NolChar *path);

// What ReadWholeFile found.
enum class ReadStatus {
    kOk,
    kMissing,      // no such file (or its folder does not exist)
    kOpenFailed,   // it cannot be opened for reading, or is a folder, FIFO or device
    kTooLarge,     // larger than the caller's limit; nothing was allocated
    kOutOfMemory,  // its bytes do not fit in memory
    kReadFailed,   // it cannot be measured or read, or its size changed while it was read
};

// The one whole-file read: opens the regular file at `path` (OpenFileForReading), measures it,
// and reads all of it into `out`. `size` (may be null) receives the measured size once known.
ReadStatus ReadWholeFile(const NolChar *path, uint64_t limit, std::vector<uint8_t> *out,
                         uint64_t *size = nullptr);

// fwrite of all `size` bytes; false on a short write.
bool WriteFile(std::FILE *file, const void *data, size_t size);

// fflush, then FlushFileBuffers / fsync: the bytes are on the disk when it returns true.
bool FlushFile(std::FILE *file);

// fclose; false when buffered bytes could not be written.
bool CloseFile(std::FILE *file);

// Makes the entries of a folder (names created, renamed or deleted) durable: fsync of the folder
// on POSIX. On Windows MoveFileExW(MOVEFILE_WRITE_THROUGH) already does this: nothing to do.
bool FlushFolder(const NolChar *folder);

// MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH), retried briefly on sharing violations and
// access denied (a scanner holding a file open for a moment). Never replaces: fails
// (kErrorFileExists / kErrorAlreadyExists) when anything is at `to`. Atomic on one volume.
bool MoveFile(const NolChar *from, const NolChar *to);

// Gives `to` the access of `from`: POSIX the permission bits without the set-id bits and, where
// the process may set them, owner and group; Windows the attributes and the security descriptor.
// `from` must be a regular file itself: a link, even to a regular file, is refused
// (kErrorAccessDenied), so access is never taken from a file outside the folder.
bool CopyFileAccess(const NolChar *from, const NolChar *to);

// ---- Folder locks ------------------------------------------------------------------------
// A folder is locked through a lock file "~nol_lock" in it: shared by operations that only read
// the folder, exclusive for one that writes it. The lock is the operating system's (POSIX flock,
// Windows LockFileEx), so it dies with its process and a kill never leaves a stale lock. The
// lock file is created new, never through a link, owner-only (so that a process that cannot
// write the folder cannot open it, and so cannot block the folder's writers), and removed by the
// last holder; a lock file left by a kill is reused by the next holder.

inline constexpr NolChar kLockFileName[] = {'~', 'n', 'o', 'l', '_', 'l', 'o', 'c', 'k', 0};

// The file system's identity of a folder: device and inode on POSIX, volume serial number and
// file index on Windows. Every spelling of one folder (a "..", a link, another case where names
// ignore case) has one identity; two folders have two, whatever their names.
struct FolderIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    friend auto operator<=>(const FolderIdentity &, const FolderIdentity &) = default;
};

enum class LockMode { kShared, kExclusive };

// What FolderLock::TryLock found.
enum class LockStatus {
    kHeld,          // the lock is held in the mode asked
    kBusy,          // another holder of the folder's lock (an operation of this library) has it
    kInUse,         // another program holds the lock file open without sharing it (Windows)
    kCannotCreate,  // there is no lock file and this process cannot make one: the folder is
                    // read-only to it (or full); nor can it write the folder
    kNotOpenable,   // the lock file is there, but another user's: this process may not open it
    kNotAFile,      // the lock file's name is taken by a folder, a link, a FIFO or a device
    kFailed,        // another failure; LastError() tells
};

class FolderLock {
  public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    // Opens the folder (links in its path are followed, as any path is) and reads its identity;
    // the lock is then taken in this very folder, even if its path is renamed meanwhile. False
    // when it cannot be opened (LastError() tells why).
    bool Open(const NolChar *folder);
    const FolderIdentity &identity() const { return identity_; }

    // Tries once to lock the opened folder in `mode` (a held lock is released first).
    LockStatus TryLock(LockMode mode);
    // Releases the lock (the last holder removes the lock file); the folder stays open.
    void Unlock();
    // Unlock(), and closes the folder.
    void Release();
    bool held() const { return lock_ != -1; }

    // Open() and TryLock(kExclusive) at once. False with kErrorLockViolation when another holder
    // has the lock, with another code when the folder cannot be opened or locked.
    bool TryAcquire(const NolChar *folder);

  private:
    intptr_t folder_ = -1;  // the folder, open (POSIX: its descriptor; Windows: its handle)
    intptr_t lock_ = -1;    // the lock file, open and locked
    LockMode mode_ = LockMode::kShared;
    FolderIdentity identity_;
    String lockPath_;  // Windows: the lock file's path
};

// Test-only fault injection: the k-th file operation from now (1-based: create, write, flush,
// close, rename, delete, access copy, mapping) fails as a full disk would (kErrorDiskFull);
// 0 switches it off. FileOperationCount() counts the operations since the last call.
void FailFileOperationAt(uint64_t k);
// The same, but every operation from the k-th on fails too: the disk as a process killed at that
// moment leaves it, for the tests of recovery.
void FailFileOperationsFrom(uint64_t k);
// The same as FailFileOperationAt, but a failing write first hands the first half of its bytes
// (rounded down) to the file, as a disk that fills up in the middle of a write does: a writer
// must not take what it meant to write for what the file holds. With `stopFrom` (> k), every
// operation from the stopFrom-th on fails too, as FailFileOperationsFrom makes them.
void FailFileOperationShortAt(uint64_t k, uint64_t stopFrom = 0);
// Two single failures, the k-th and the j-th operation from now (k < j), every other one
// succeeding: a failure and then a second one on the way back from it (an undo that fails too).
void FailFileOperationsAt(uint64_t k, uint64_t j);
uint64_t FileOperationCount();
// platform/durability_model.h builds a power-cut model on this switch.

// Test-only: `hook` runs inside FolderLock::TryLock between the opening of the lock file and its
// locking, the moment at which a last holder's removal of the file can slip in; null: none.
void SetFolderLockHook(void (*hook)());

// A file mapped into memory (CreateFileMapping + MapViewOfFile; mmap), so that large contents
// are read and written without copies through stream buffers.
class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Maps an existing file for reading. An empty file gives an empty view.
    bool OpenForReading(const NolChar *path);
    // Creates `path` new (as CreateNewFile, owner-only) with `size` bytes and maps it for writing.
    bool CreateForWriting(const NolChar *path, uint64_t size);
    const uint8_t *data() const { return static_cast<const uint8_t *>(view_); }
    uint8_t *writableData() { return static_cast<uint8_t *>(view_); }
    size_t size() const { return size_; }
    // Unmaps and closes; for a writable mapping false when its contents could not be written.
    bool Close();

  private:
    void *view_ = nullptr;
    size_t size_ = 0;
    intptr_t handle_ = -1;
    bool writable_ = false;
};

// FindFirstFileW / FindNextFileW / FindClose over the entries of a folder. `pattern` is the
// folder followed by "*" (as the Win32 call takes it); only that pattern form is supported.
struct DirectoryEntry {
    String name;
    uint32_t attributes = 0;
};

class DirectoryEnumeration {
  public:
    DirectoryEnumeration() = default;
    ~DirectoryEnumeration();
    DirectoryEnumeration(const DirectoryEnumeration &) = delete;
    DirectoryEnumeration &operator=(const DirectoryEnumeration &) = delete;

    // FindFirstFileW: false when the enumeration cannot start. On success `first` holds the first
    // entry (POSIX includes "." and ".." as Windows does).
    bool Open(const NolChar *pattern, DirectoryEntry *first);
    // FindNextFileW: false at the end (LastError() == kErrorNoMoreFiles) or on an error.
    bool Next(DirectoryEntry *entry);
    // FindClose; also done by the destructor.
    void Close();

  private:
    void *handle_ = nullptr;
};

// ---- Libraries ---------------------------------------------------------------------------

using ModuleHandle = void *;

// LoadLibraryW: null on failure (LastError() tells why).
ModuleHandle LoadLibrary(const NolChar *path);
// GetProcAddress: null when the symbol is missing.
void *GetProcAddress(ModuleHandle module, const char *name);
// FreeLibrary.
void FreeLibrary(ModuleHandle module);

// One loaded library, freed when its owner goes away: the one owner of a module handle.
class LibraryModule {
  public:
    LibraryModule() = default;
    explicit LibraryModule(ModuleHandle handle) : handle_(handle) {}
    ~LibraryModule() { reset(); }
    LibraryModule(LibraryModule &&other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    LibraryModule &operator=(LibraryModule &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    LibraryModule(const LibraryModule &) = delete;
    LibraryModule &operator=(const LibraryModule &) = delete;

    void reset() {
        if (handle_ != nullptr) FreeLibrary(handle_);
        handle_ = nullptr;
    }
    ModuleHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // The address of the symbol `name`; null when the library lacks it.
    void *symbol(const char *name) const { return GetProcAddress(handle_, name); }

  private:
    ModuleHandle handle_ = nullptr;
};

// ---- File-API code page (AreFileApisANSI / SetFileApisToANSI / SetFileApisToOEM) ---------
// Process-wide. On Windows the real setting; on POSIX an emulated flag, which a difference
// engine loaded into the process can switch through the C symbols of file_api_mode.h.

bool AreFileApisAnsi();
void SetFileApisToAnsi();
void SetFileApisToOem();

// ---- Text conversion (WideCharToMultiByte / MultiByteToWideChar, CP_ACP) -----------------

// WideCharToMultiByte(CP_ACP, flags, ...) with the code page's default character for characters
// it cannot represent. `sourceUnits` -1 means NUL-terminated (the NUL is converted too).
// `targetBytes` 0 asks for the size needed. Returns the bytes written (or needed), 0 on failure
// with LastError() kErrorInsufficientBuffer when the target is too small.
inline constexpr uint32_t kCompositeCheck = 0x200;  // WC_COMPOSITECHECK: precombine sequences
int WideToAnsi(uint32_t flags, const NolChar *source, int sourceUnits, char *target,
               int targetBytes);

// MultiByteToWideChar(CP_ACP, 0, ...). Same conventions as WideToAnsi.
int AnsiToWide(const char *source, int sourceBytes, NolChar *target, int targetUnits);

// The number of the ANSI code page the conversions use: GetACP() on Windows, 1252 elsewhere.
uint32_t AnsiCodePage();

// ---- Process and thread ------------------------------------------------------------------

uint32_t CurrentProcessId();
uint32_t CurrentThreadId();  // the kernel's thread id (gettid on Linux)
void Sleep(uint32_t milliseconds);

// ---- Memory --------------------------------------------------------------------------------

// `bytes` of zero-filled pages straight from the operating system (mmap, VirtualAlloc), or
// nullptr. Pages count once first written. FreePages gives them back at once, where the C
// library's allocator would keep what a worker thread freed in that thread's arena.
void *AllocatePages(size_t bytes);
void FreePages(void *pages, size_t bytes);  // nullptr is ignored
// Gives back the whole pages inside [at, at + bytes) of a block from AllocatePages at once,
// while the block itself stays until FreePages: for the unused end of an array that turned out
// shorter than allocated. That range must not be touched again.
void DiscardPages(void *at, size_t bytes);
// Hands memory the process has freed back to the operating system, before a step that needs
// much of it (the build's difference engine): glibc keeps up to tens of MB of freed small blocks
// at the top of its heap. Elsewhere freed memory goes back by itself, and this does nothing.
void ReturnFreedMemory();
// Makes the C library's allocator give every block of a MiB or more back to the system the
// moment it is freed, for the rest of the process. glibc otherwise raises that bound after each
// large block freed, up to 32 MiB, and keeps the blocks under it that worker threads free in
// their heaps: 10-35 MB of the difference engine's peak on inputs of 5-30 MB. Elsewhere large
// blocks go back by themselves, and this does nothing. It changes the allocator of the whole
// process for good, so only a program that owns its process calls it (the tools, before a
// build), never the libraries, which run inside a host's.
void ReturnLargeBlocksAtOnce();

// The processor-identification instruction: eax, ebx, ecx, edx of `leaf` into regs.
void Cpuid(uint32_t leaf, uint32_t regs[4]);

// ---- Fault guard -------------------------------------------------------------------------

// Runs fn(context) so that a C++ exception or a hardware fault (access violation, bus error,
// arithmetic fault, illegal instruction) raised inside it comes back as false instead of ending
// the process. True when fn returned normally. Frames inside fn that a fault unwinds are not
// cleaned up; use it only around foreign code (the difference engine).
bool GuardedCall(void (*fn)(void *context), void *context);

template <class F>
bool Guarded(F &&f) {
    using Callable = std::remove_reference_t<F>;  // F is a reference type for an lvalue
    auto trampoline = [](void *context) { (*static_cast<Callable *>(context))(); };
    return GuardedCall(trampoline,
                       const_cast<void *>(static_cast<const void *>(std::addressof(f))));
}

}  // namespace nol::platform
