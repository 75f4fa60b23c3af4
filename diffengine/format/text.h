// UTF-16 text of the engine (NolChar: char16_t on POSIX, wchar_t on Windows) and the one way
// its fixed texts are written: ASCII widened unit by unit.
#pragma once

#include <string>
#include <string_view>

#include "nolpatch/nolpatch.h"

namespace nol::diff {

using Text = std::basic_string<NolChar>;
using TextView = std::basic_string_view<NolChar>;

inline Text Widen(std::string_view ascii) {
    return Text(ascii.begin(), ascii.end());
}

}  // namespace nol::diff
