#include "tools/nolpatch/text_codec.h"

#include "platform/utf.h"
#include "platform/windows_1252.h"

namespace nolcli {

std::optional<Utf16> Utf8ToUtf16(std::string_view utf8) {
    return nol::platform::Utf8ToUtf16(utf8);
}

std::string Utf16ToUtf8(const Utf16 &utf16) {
    return nol::platform::Utf16ToUtf8(utf16);
}

std::string Cp1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        nol::platform::AppendUtf8(
            &out, nol::platform::Windows1252ToUnicode(static_cast<unsigned char>(ch)));
    }
    return out;
}

}  // namespace nolcli
