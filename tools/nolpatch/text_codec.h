// Text conversions the tool needs at its edges: UTF-8 command lines to the library's UTF-16
// paths, and the library's Windows-1252 diagnostic lines to UTF-8 for the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nolpatch/nolpatch.h"

namespace nolcli {

using Utf16 = std::basic_string<NolChar>;

// Strict UTF-8 to UTF-16 (surrogate pairs above U+FFFF). Empty when the bytes are not valid
// UTF-8 (overlong forms, encoded surrogates, truncated sequences): such a name cannot reach the
// file system through the library, which turns UTF-16 back into UTF-8.
std::optional<Utf16> Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const Utf16 &utf16);

// Windows-1252 to UTF-8. The five bytes 1252 leaves undefined map to the C1 controls, as the
// library reads them.
std::string Cp1252ToUtf8(std::string_view text);

}  // namespace nolcli
