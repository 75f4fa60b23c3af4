// UTF-16 text of the engine (rtpatch::Char: char16_t on POSIX, wchar_t on Windows) and the one way
// its fixed texts are written: ASCII widened unit by unit.
#pragma once

#include <string>
#include <string_view>

#include "common/rtpatch.h"

namespace nol::diff {

using Text = std::basic_string<rtpatch::Char>;
using TextView = std::basic_string_view<rtpatch::Char>;

inline Text Widen(std::string_view ascii) {
    return Text(ascii.begin(), ascii.end());
}

}  // namespace nol::diff
