// Small helpers for NUL-terminated UTF-16 text (NolChar), the form every path takes inside the
// library.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "nolpatch/nolpatch.h"
#include "platform/string.h"

namespace nol {

// Fixed path buffers: 259 characters, one appended separator and the NUL.
inline constexpr size_t kPathUnits = 261;
inline constexpr size_t kMaxPathChars = 259;

size_t TextLength(const NolChar *text);  // 0 for null

// Copies at most `maxChars` characters of `source` (null counts as empty) into `target` and
// terminates it; `target` must hold maxChars + 1 units.
void CopyText(NolChar *target, const NolChar *source, size_t maxChars);

// Appends `source` to the NUL-terminated text in `target` of `targetUnits` units, cutting so
// that the result always fits and ends in a NUL.
void AppendText(NolChar *target, size_t targetUnits, const NolChar *source);

// A heap copy from std::malloc (the form DList elements take); null when memory runs out.
NolChar *DuplicateText(const NolChar *source);

// An ASCII letter in lower case, any other unit as it is: names compare without ASCII case, as
// Windows file systems and the hash's join see them.
constexpr NolChar FoldAscii(NolChar c) {
    return c >= NOL_TEXT('A') && c <= NOL_TEXT('Z') ? NolChar(c - NOL_TEXT('A') + NOL_TEXT('a'))
                                                    : c;
}
// `text` with every ASCII letter in lower case.
String FoldAscii(StringView text);

// Frees a block of std::malloc: the one deleter of the tree's malloc'd text and byte buffers.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using UniqueText = std::unique_ptr<NolChar, FreeDeleter>;

}  // namespace nol
