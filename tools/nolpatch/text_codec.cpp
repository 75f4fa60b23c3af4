#include "tools/nolpatch/text_codec.h"

#include <vector>

#include "platform/platform.h"

namespace nolcli {

namespace platform = nol::platform;

std::optional<String> Utf8ToUtf16(std::string_view utf8) {
    return platform::Utf8ToUtf16(utf8);
}

std::string Utf16ToUtf8(const String &utf16) {
    return platform::Utf16ToUtf8(utf16);
}

std::string AnsiToUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    std::vector<NolChar> wide(text.size());
    const int units = platform::AnsiToWide(text.data(), size, wide.data(), size);
    // A failed conversion falls back to reading the same bytes as UTF-8, so the caller still gets
    // printable text.
    if (units <= 0) return ValidUtf8(text);
    return platform::Utf16ToUtf8(nol::StringView(wide.data(), static_cast<size_t>(units)));
}

std::string ValidUtf8(std::string_view text) {
    return platform::Utf16ToUtf8(platform::Utf8ToUtf16Lenient(text));
}

std::optional<std::string> AnsiFormIfChanged(std::string_view utf8Name) {
    const String wide = platform::Utf8ToUtf16Lenient(utf8Name);
    if (wide.empty()) return std::nullopt;
    // As the library converts names: the code page's default character for what it lacks, and
    // combining sequences precombined where the code page has the letter.
    const int needed = platform::WideToAnsi(platform::kCompositeCheck, wide.c_str(),
                                            static_cast<int>(wide.size()), nullptr, 0);
    if (needed <= 0) return std::string(utf8Name);
    std::string ansi(static_cast<size_t>(needed), '\0');
    platform::WideToAnsi(platform::kCompositeCheck, wide.c_str(), static_cast<int>(wide.size()),
                         ansi.data(), needed);
    std::string back = AnsiToUtf8(ansi);
    // With Windows-1252, "é.txt" survives and gives nullopt, while a Cyrillic letter comes back as
    // '?' and the changed name is returned. The comparison is by bytes.
    if (back == utf8Name) return std::nullopt;
    return back;
}

std::string Grouped(uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

}  // namespace nolcli
