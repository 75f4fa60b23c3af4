// The tool's own files and folders (Win32): its private working folder, removing a tree without
// following reparse points, writing into devices and pipes, its own executable.
#include "platform/win32/internal.h"

#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

#include "platform/tool_files.h"
#include "platform/utf.h"

namespace nol::platform {
namespace {

// Invalid UTF-8 and empty input both give an empty string, so a caller that must tell them apart
// tests the input as well.
std::wstring Wide(const std::string &utf8) {
    const std::optional<String> wide = Utf8ToUtf16(utf8);
    return wide ? std::wstring(wide->begin(), wide->end()) : std::wstring();
}

std::string Narrow(const std::wstring &wide) {
    return Utf16ToUtf8(StringView(reinterpret_cast<const NolChar *>(wide.c_str()), wide.size()));
}

// Takes the error code as a value because the calls made here may change the thread's last error.
// The system allocates the text, hence LocalFree after it is copied.
std::string Reason(const std::string &what, const std::string &path, DWORD error) {
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
    if (text != nullptr) ::LocalFree(text);
    // System messages usually end in a full stop and a line break, which would split the caller's
    // one-line message.
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    if (message.empty()) message = L"error " + std::to_wstring(error);
    return what + " '" + path + "': " + Narrow(message);
}

// Deletes one entry that is not a folder to enter, read-only or not; scanners may hold a file
// that the worker just closed for a moment.
bool RemoveEntry(const std::wstring &path, DWORD attributes) {
    // DeleteFileW refuses a read-only file. A failure to clear the attribute is not checked here,
    // since the removal below then fails and reports it.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // An entry that vanished in the meantime counts as removed. The last error is still that of
    // the final attempt, as RetryWhileBusy calls nothing after reading it.
    return win32::RetryWhileBusy([&] {
               return folder ? ::RemoveDirectoryW(path.c_str()) != 0
                             : ::DeleteFileW(path.c_str()) != 0;
           }) ||
           ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
}

// Removes depth first, since RemoveDirectoryW takes only an empty folder. A path that does not
// exist counts as success; a child that cannot be removed makes the result false but does not stop
// its siblings from being removed.
bool RemoveWide(const std::wstring &path, int depth) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // A reparse point (a link or junction) is removed itself, never entered.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return RemoveEntry(path, attributes);
    }
    // Bounds the recursion: a folder 64 levels below the starting one is not listed, and the whole
    // result becomes false.
    bool emptied = depth < 64;
    WIN32_FIND_DATAW found = {};
    const HANDLE search =
        emptied ? ::FindFirstFileW((path + L"\\*").c_str(), &found) : INVALID_HANDLE_VALUE;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following ".." would climb out of the tree. In a do-while, continue still evaluates
            // the condition, so the search moves on.
            if (name == L"." || name == L"..") continue;
            if (!RemoveWide(path + L"\\" + name, depth + 1)) emptied = false;
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    return RemoveEntry(path, attributes) && emptied;
}

}  // namespace

bool CreatePrivateFolder(const std::string &parent, const std::string &prefix, std::string *path,
                         std::string *error) {
    std::wstring base = Wide(parent);
    if (parent.empty()) {
        wchar_t temp[MAX_PATH + 2] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 2, temp);
        // On success the length leaves out the terminating null, so MAX_PATH + 1 is the most that
        // fits; a larger value is the size needed.
        if (length == 0 || length > MAX_PATH + 1) {
            *error =
                Reason("cannot find the folder for temporary files", "%TEMP%", ::GetLastError());
            return false;
        }
        base.assign(temp, length);
    } else if (base.empty()) {
        *error = "'" + parent + "' is not valid UTF-8";
        return false;
    }
    // back() needs a non-empty string: both branches above have returned if base would be empty.
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    win32::OwnerOnlyAccess access;
    // CreateDirectoryW fails on any name that exists, so a name taken by someone else only costs
    // another try.
    const unsigned long long seed =
        (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64();
    DWORD failure = ERROR_ALREADY_EXISTS;
    // Only a name already taken leads to another try; any other error, such as a missing parent,
    // ends the loop at once.
    for (unsigned attempt = 0; attempt < 100 && failure == ERROR_ALREADY_EXISTS; ++attempt) {
        wchar_t suffix[24] = {};
        // Six hex digits that wrap at 24 bits: if the seed's low bits are ffffff, attempt 0 gives
        // "ffffff" and attempt 1 gives "001eee". The steps of 7919 stay below 2^24 over 100
        // attempts, so no suffix repeats.
        swprintf(suffix, 24, L"%06llx", (seed + attempt * 7919ull) & 0xFFFFFFull);
        const std::wstring candidate = base + Wide(prefix) + suffix;
        if (::CreateDirectoryW(candidate.c_str(), access.attributes())) {
            *path = Narrow(candidate);
            return true;
        }
        failure = ::GetLastError();
    }
    *error = Reason("cannot create a private folder in", Narrow(base), failure);
    return false;
}

bool RemoveTree(const std::string &path) {
    const std::wstring wide = Wide(path);
    // A path that cannot be converted gives false and is not looked up as an empty name.
    return !wide.empty() && RemoveWide(wide, 0);
}

std::FILE *OpenExistingForWriting(const std::string &path, std::string *error) {
    const std::wstring wide = Wide(path);
    win32::ScopedHandle handle(::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        *error = Reason("cannot open", path, ::GetLastError());
        return nullptr;
    }
    // OPEN_EXISTING neither creates nor truncates, so a disk file that turns up here is refused
    // with its content untouched.
    if (::GetFileType(handle.get()) == FILE_TYPE_DISK) {
        *error = "'" + path + "' changed while it was opened";
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        *error = "cannot open '" + path + "'";
        return nullptr;
    }
    // Released only after _open_osfhandle succeeded: before that the early returns rely on
    // ScopedHandle to close the handle, and afterwards a second close would hit a handle already
    // closed.
    handle.release();  // the descriptor owns it now
    std::FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        *error = "cannot open '" + path + "'";
        // Closes the underlying handle along with the descriptor.
        _close(fd);
    }
    return file;
}

std::string ExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A path that does not fit is cut off and the length equals the buffer size, so only a
        // smaller length is complete; otherwise the buffer grows from 260 to 520, 1040 and so on.
        if (length < buffer.size()) return Narrow(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace nol::platform
