// Maps the phases of Encode onto one 0..32768 scale that never goes backwards, and remembers a
// cancel so that every later check fails fast.
#pragma once

#include <algorithm>
#include <cstdint>

#include "diffengine/core/delta.h"

namespace nol::delta {

inline constexpr uint32_t kProgressMax = 32768;

class ProgressMeter {
  public:
    explicit ProgressMeter(const Progress &progress) : progress_(progress) {}

    // Selects the share [from, to] of the whole scale that the next phase fills.
    void BeginPhase(uint32_t from, uint32_t to) {
        from_ = std::max(from, last_);
        to_ = std::max(to, from_);
    }

    // Reports `done` of `total` units of the current phase; false once cancelled.
    bool Step(uint64_t done, uint64_t total) {
        uint64_t span = to_ - from_;
        uint64_t value = from_ + (total == 0 ? span : span * std::min(done, total) / total);
        return Report(static_cast<uint32_t>(value));
    }

    bool Report(uint32_t value) {
        if (cancelled_) return false;
        value = std::clamp(value, last_, kProgressMax);
        last_ = value;
        if (progress_ && !progress_(value)) cancelled_ = true;
        return !cancelled_;
    }

    bool Cancelled() const { return cancelled_; }

  private:
    Progress progress_;
    uint32_t last_ = 0;
    uint32_t from_ = 0;
    uint32_t to_ = kProgressMax;
    bool cancelled_ = false;
};

}  // namespace nol::delta
