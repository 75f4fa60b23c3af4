// A UTF-16 path converted to the ANSI code page for one diagnostic line. Never throws: when the
// conversion fails the line still goes out, with an empty text in place of the path.
#pragma once

#include <optional>

#include "nolpatch/nolpatch.h"
#include "util/wide_to_ansi.h"

namespace nol {

class AnsiPath {
  public:
    explicit AnsiPath(const NolChar *path) noexcept {
        try {
            converted_.emplace(path);
        } catch (...) {
            converted_.reset();
        }
    }
    AnsiPath(const AnsiPath &) = delete;
    AnsiPath &operator=(const AnsiPath &) = delete;

    // Null for a null path (printed as such by LogMessage), "" after a failed conversion.
    const char *text() const { return converted_ ? converted_->text() : ""; }

  private:
    std::optional<WideToAnsi> converted_;
};

}  // namespace nol
