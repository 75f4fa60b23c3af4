// The one UTF-8 / UTF-16 codec of the tree: the platform layer's file names, the difference-file
// format's names and the tools' command lines and output all convert through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nolpatch/nolpatch.h"
#include "platform/string.h"

namespace nol::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// What becomes of a surrogate without its partner when UTF-16 is encoded.
enum class LoneSurrogate {
    kReplace,  // U+FFFD: the text stays well-formed UTF-8
    kEncode,   // its own 3-byte form, which every strict reader (Utf8ToUtf16) refuses
};

// The code point at text[*i] of `count` units, advancing *i past it; a lone surrogate is
// replaced or kept as `lone` says.
char32_t NextCodePoint(const NolChar *text, size_t count, size_t *i,
                       LoneSurrogate lone = LoneSurrogate::kReplace);

void AppendUtf8(std::string *out, char32_t codePoint);
void AppendUtf16(String *out, char32_t codePoint);

std::string Utf16ToUtf8(StringView text, LoneSurrogate lone = LoneSurrogate::kReplace);

// Well-formed UTF-8 only: null for an overlong form, an encoded surrogate, a code point above
// U+10FFFF, a stray or missing continuation byte.
std::optional<String> Utf8ToUtf16(std::string_view utf8);

// Every ill-formed byte reads as U+FFFD and is skipped alone, so that each later well-formed
// sequence still decodes: for names that come from the operating system.
String Utf8ToUtf16Lenient(std::string_view utf8);

}  // namespace nol::platform
