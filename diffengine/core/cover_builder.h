// Chooses the covers of the new data: runs whose bytes are taken from the old data along one
// diagonal (old position minus new position), possibly with a few bytes that differ. Bytes
// outside every cover are literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/matcher.h"
#include "diffengine/core/progress_meter.h"

namespace nol::delta {

struct Cover {
    size_t newPos = 0;
    size_t oldPos = 0;
    size_t len = 0;
    bool operator==(const Cover &) const = default;
};

// Recent old positions a cover may be placed relative to: the ends and starts of the last
// covers, and the diagonal continuation of the last one. Encoder and decoder keep the same.
class PositionHistory {
  public:
    static constexpr unsigned kEnds = 4;
    static constexpr unsigned kStarts = 8;
    static constexpr unsigned kBases = 2 + (kEnds - 1) + kStarts;

    // Base `index` for a cover that follows `gap` literals.
    uint64_t Base(unsigned index, uint64_t gap) const {
        if (index == 0) return ends_[0];
        if (index == 1) return ends_[0] + gap;
        if (index < 1 + kEnds) return ends_[index - 1];
        return starts_[index - 1 - kEnds];
    }

    void Push(uint64_t oldStart, uint64_t oldEnd) {
        for (unsigned i = kEnds - 1; i > 0; --i) ends_[i] = ends_[i - 1];
        for (unsigned i = kStarts - 1; i > 0; --i) starts_[i] = starts_[i - 1];
        ends_[0] = oldEnd;
        starts_[0] = oldStart;
    }

    // The base nearest to `oldPos`, and the distance to it.
    unsigned Nearest(uint64_t oldPos, uint64_t gap, uint64_t *distance) const {
        unsigned best = 0;
        uint64_t bestDist = UINT64_MAX;
        for (unsigned i = 0; i < kBases; ++i) {
            uint64_t b = Base(i, gap);
            uint64_t d = b > oldPos ? b - oldPos : oldPos - b;
            if (d < bestDist) {
                bestDist = d;
                best = i;
            }
        }
        *distance = bestDist;
        return best;
    }

  private:
    uint64_t ends_[kEnds] = {};
    uint64_t starts_[kStarts] = {};
};

struct CoverParams {
    size_t minMatch = 12;    // shortest exact match that opens a cover
    size_t resumeLen = 8;    // exact bytes on the last diagonal that reopen it
    size_t window = 16;      // look-ahead that decides whether a differing byte is absorbed
    size_t switchGain = 8;   // how much longer a match elsewhere must be to leave a diagonal
    size_t quickAbsorb = 1;  // absorb without a search when fewer differ in the window
    bool lazy = true;        // also try the next position before opening a cover
    unsigned nearBits = 8;   // jumps in the old data up to this many bits cost nothing extra
    size_t farPerBit = 1;    // extra match length asked for each further bit of the jump
};

// Covers in increasing new position, each at least params.resumeLen long and not overlapping.
// The new data is covered in segments (of the matcher's CoverSegment() bytes) on threads of
// their own; a cover never crosses from one segment into the next. A segment covered again
// from another diagonal takes the rest of its earlier covering once it stands where that one
// stood in the same state; with `rejoin` false it covers on to the end instead (the same
// covers, for tests).
Status BuildCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                   const Matcher &matcher, const CoverParams &params, ProgressMeter *meter,
                   std::vector<Cover> *covers, bool rejoin = true);

}  // namespace nol::delta
