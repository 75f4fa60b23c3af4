// The characters a difference file's entry name may hold (the old set's file names joined by ';'),
// shared by the build pipeline, which refuses any other, and the tool, which names the first one
// it finds before the library runs.
#pragma once

#include "nolpatch/nolpatch.h"

namespace nol {

// The nine characters of 0x20..0xFF that an entry name may not hold.
inline constexpr char kRefusedNameCharacters[] = "\"*,/:<>?|";

// U+0020 to U+00FF except the nine above: letters, digits, the blank, ';', '\' and 0x7F..0xFF.
inline bool IsEntryNameCharacter(NolChar c) {
    if (c < 0x20 || c > 0xFF) return false;
    for (const char *refused = kRefusedNameCharacters; *refused != '\0'; ++refused) {
        if (c == static_cast<NolChar>(*refused)) return false;
    }
    return true;
}

}  // namespace nol
