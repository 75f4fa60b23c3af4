/*
 * Length, copy, append, duplicate and case folding for NUL-terminated UTF-16 text. AppendText and
 * DuplicateText size their work with TextLength, which lets a null source count as empty.
 */
#include "util/text.h"

#include <cstring>

namespace nol {

size_t TextLength(const NolChar *text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

void CopyText(NolChar *target, const NolChar *source, size_t maxChars) {
    size_t n = 0;
    if (source != nullptr) {
        // The limit is tested before the read, so `source` needs no terminator within its first
        // `maxChars` units.
        while (n < maxChars && source[n] != 0) {
            target[n] = source[n];
            ++n;
        }
    }
    target[n] = 0;
}

void AppendText(NolChar *target, size_t targetUnits, const NolChar *source) {
    if (targetUnits == 0) return;
    size_t used = TextLength(target);
    if (used >= targetUnits) used = targetUnits - 1;
    // With 8 units and 5 in use, at most 2 characters are added and the NUL takes the last unit.
    CopyText(target + used, source, targetUnits - 1 - used);
}

NolChar *DuplicateText(const NolChar *source) {
    // A null source gives an allocated empty string, so a null result means only that memory ran
    // out.
    const size_t units = TextLength(source) + 1;
    auto *copy = static_cast<NolChar *>(std::malloc(units * sizeof(NolChar)));
    if (copy == nullptr) return nullptr;
    if (source != nullptr) {
        std::memcpy(copy, source, units * sizeof(NolChar));
    } else {
        copy[0] = 0;
    }
    return copy;
}

String FoldAscii(StringView text) {
    String folded(text);
    for (auto &c : folded) c = FoldAscii(c);
    return folded;
}

}  // namespace nol
