/*
 * Converts in the constructor, first into a buffer of an estimated size and, if that is too small,
 * once more into one of the measured size. Resize chooses between the inline array and the heap,
 * and the text pointer is set last, after a conversion has succeeded.
 */
#include "util/wide_to_ansi.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "util/text.h"

namespace nol {
namespace {

// The Win32 HRESULT form of a system error: failure bit and Win32 facility, code in the low
// 16 bits; 0 and below pass unchanged.
int32_t HresultFromSystemError(uint32_t error) {
    // Error 5, for example, becomes 0x80070005.
    if (static_cast<int32_t>(error) <= 0) return static_cast<int32_t>(error);
    return static_cast<int32_t>((error & 0xFFFFu) | 0x80070000u);
}

}  // namespace

WideToAnsi::WideToAnsi(const NolChar *source) {
    if (source == nullptr) return;
    // The count includes the NUL, so the converted text comes out terminated. At 4 bytes a unit,
    // 31 characters and the NUL need 128 bytes and stay inline; one more character goes to the
    // heap.
    const size_t units = TextLength(source) + 1;
    Resize(4 * units);
    int written = platform::WideToAnsi(0, source, static_cast<int>(units), heap_ ? heap_ : inline_,
                                       static_cast<int>(size_));
    if (written == 0 && platform::LastError() == platform::kErrorInsufficientBuffer) {
        const int needed = platform::WideToAnsi(0, source, static_cast<int>(units), nullptr, 0);
        if (needed < 0) throw ConversionError(kHresultInvalidArg);
        if (needed > 0) {
            Resize(static_cast<size_t>(needed));
            written = platform::WideToAnsi(0, source, static_cast<int>(units),
                                           heap_ ? heap_ : inline_, static_cast<int>(size_));
        }
    }
    if (written == 0) throw ConversionError(HresultFromSystemError(platform::LastError()));
    // This may point into the object's own array, which a memberwise copy would still refer to.
    text_ = heap_ ? heap_ : inline_;
}

WideToAnsi::~WideToAnsi() {
    std::free(heap_);
}

void WideToAnsi::Resize(size_t size) {
    if (size <= kInlineBytes) {
        std::free(heap_);
        heap_ = nullptr;
        std::memset(inline_, 0, sizeof inline_);
        size_ = kInlineBytes;
        return;
    }
    char *grown = static_cast<char *>(std::realloc(heap_, size));
    if (grown == nullptr) throw ConversionError(kHresultOutOfMemory);
    // realloc keeps the old bytes, so only the added tail is cleared; a first heap block is
    // cleared whole.
    if (size > size_ || heap_ == nullptr) {
        const size_t keep = heap_ ? size_ : 0;
        std::memset(grown + keep, 0, size - keep);
    }
    heap_ = grown;
    size_ = size;
}

}  // namespace nol
