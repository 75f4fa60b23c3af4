// Text conversions the tool needs at its edges, over the platform layer's one codec: UTF-8
// command lines to the library's UTF-16 paths, the library's ANSI diagnostic lines to UTF-8 for
// the terminal, and the ANSI form the library gives a file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace nolcli {

// The tree's one UTF-16 string (platform/string.h).
using nol::String;

// Strict UTF-8 to UTF-16. Empty when the bytes are not valid UTF-8 (overlong forms, encoded
// surrogates, truncated sequences): such a name cannot reach the file system through the
// library, which turns UTF-16 back into UTF-8.
std::optional<String> Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const String &utf16);

// Text in the ANSI code page (Windows-1252 outside Windows), as the library writes its lines and
// stores names, to UTF-8.
std::string AnsiToUtf8(std::string_view text);

// `text` with every ill-formed byte replaced by U+FFFD: always valid UTF-8, for JSON.
std::string ValidUtf8(std::string_view text);

// The name as the library stores it (in the ANSI code page, '?' for a character it lacks), back
// in UTF-8; empty when the name survives unchanged.
std::optional<std::string> AnsiFormIfChanged(std::string_view utf8Name);

// 90463 -> "90,463"
std::string Grouped(uint64_t number);

}  // namespace nolcli
