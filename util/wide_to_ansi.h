// UTF-16 text converted to the ANSI code page, for diagnostic lines and joined-file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "nolpatch/nolpatch.h"

namespace nol {

inline constexpr int32_t kHresultOutOfMemory = static_cast<int32_t>(0x8007000E);
inline constexpr int32_t kHresultInvalidArg = static_cast<int32_t>(0x80070057);

// Raised when a conversion fails; carries an HRESULT (E_OUTOFMEMORY, E_INVALIDARG, or the
// system error in its Win32 HRESULT form).
class ConversionError : public std::exception {
  public:
    explicit ConversionError(int32_t hresult) : hresult_(hresult) {}
    int32_t hresult() const { return hresult_; }
    bool outOfMemory() const { return hresult_ == kHresultOutOfMemory; }
    const char *what() const noexcept override { return "text conversion failed"; }

  private:
    int32_t hresult_;
};

// Converts `source` once, on construction. Texts that need at most 128 bytes stay in the
// object itself; longer ones go to the heap. A null source gives a null text.
class WideToAnsi {
  public:
    explicit WideToAnsi(const NolChar *source);
    ~WideToAnsi();
    WideToAnsi(const WideToAnsi &) = delete;
    WideToAnsi &operator=(const WideToAnsi &) = delete;

    const char *text() const { return text_; }
    operator const char *() const { return text_; }
    // True while the text lives on the heap (for tests of the inline buffer).
    bool onHeap() const { return heap_ != nullptr; }

  private:
    void Resize(size_t size);

    static constexpr size_t kInlineBytes = 128;
    char inline_[kInlineBytes] = {};
    char *heap_ = nullptr;
    size_t size_ = 0;
    const char *text_ = nullptr;
};

}  // namespace nol
