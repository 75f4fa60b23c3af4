// The system's words for an error code (FormatMessageW) and the free space of a volume
// (GetDiskFreeSpaceExW).
#include "platform/error_text.h"

#include <string>

#include "platform/utf.h"
#include "platform/win32/internal.h"

namespace nol::platform {

std::string SystemErrorText(uint32_t code) {
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L'.' || message.back() == L' ')) {
        message.pop_back();
    }
    if (message.empty()) return "error " + std::to_string(code);
    return Utf16ToUtf8(
        StringView(reinterpret_cast<const NolChar *>(message.c_str()), message.size()));
}

std::optional<uint64_t> FreeDiskSpace(const std::string &folder) {
    const std::optional<String> wide = Utf8ToUtf16(folder);
    if (!wide) return std::nullopt;
    ULARGE_INTEGER available = {};
    if (!::GetDiskFreeSpaceExW(
            win32::FilePath(reinterpret_cast<const wchar_t *>(wide->c_str())).c_str(), &available,
            nullptr, nullptr)) {
        return std::nullopt;
    }
    return available.QuadPart;
}

}  // namespace nol::platform
