// The one UTF-16 string type of the tree: the library, the engine and the tools hold text as a
// String of NolChar units (the engine's rtpatch::Char is the same type), and write fixed ASCII
// texts with Widen.
#pragma once

#include <string>
#include <string_view>

#include "nolpatch/nolpatch.h"

namespace nol {

using String = std::basic_string<NolChar>;
using StringView = std::basic_string_view<NolChar>;

// ASCII (or Latin-1) text widened unit by unit, for literals such as "~ro_".
inline String Widen(std::string_view ascii) {
    String out;
    out.reserve(ascii.size());
    for (char c : ascii) out.push_back(static_cast<NolChar>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace nol
