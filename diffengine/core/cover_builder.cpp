#include "diffengine/core/cover_builder.h"

#include <algorithm>
#include <bit>

namespace nol::delta {
namespace {

constexpr size_t kProgressEvery = size_t{1} << 20;

class Builder {
  public:
    Builder(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
            const Matcher &matcher, const CoverParams &params, std::vector<Cover> *covers)
        : old_(oldData), new_(newData), matcher_(matcher), p_(params), covers_(covers) {}

    Status Run(ProgressMeter *meter) {
        size_t nextReport = kProgressEvery;
        size_t i = 0;
        while (i < new_.size()) {
            if (i >= nextReport) {
                if (!meter->Step(i, new_.size())) return Status::kCancelled;
                nextReport = i + kProgressEvery;
            }
            i = open_ ? ContinueCover(i) : ScanLiteral(i);
        }
        if (open_) Close();
        return Status::kOk;
    }

  private:
    // Old position of new position `i` on diagonal `d`, or false when outside the old data.
    bool OldAt(size_t i, int64_t d, size_t *o) const {
        int64_t v = static_cast<int64_t>(i) + d;
        if (v < 0 || static_cast<uint64_t>(v) >= old_.size()) return false;
        *o = static_cast<size_t>(v);
        return true;
    }

    size_t ExactRun(size_t i, int64_t d, size_t limit) const {
        size_t o = 0;
        if (!OldAt(i, d, &o)) return 0;
        limit = std::min({limit, new_.size() - i, old_.size() - o});
        return CommonPrefix(new_.data() + i, old_.data() + o, limit);
    }

    size_t SameOnDiagonal(size_t from, size_t len, int64_t d) const {
        size_t same = 0, o = 0;
        for (size_t k = from; k < from + len && k < new_.size(); ++k) {
            if (OldAt(k, d, &o) && new_[k] == old_[o]) ++same;
        }
        return same;
    }

    // Shortest match worth a cover that jumps to `oldPos`: far jumps cost more to encode.
    size_t MinLenFor(size_t oldPos, size_t newPos) const {
        uint64_t mag = 0;
        history_.Nearest(oldPos, newPos - prevNewEnd_, &mag);
        unsigned bits = static_cast<unsigned>(std::bit_width(mag));
        return p_.minMatch + (bits > p_.nearBits ? (bits - p_.nearBits) * p_.farPerBit : 0);
    }

    // Whether more than `limit` bytes of new [from, from + len) differ from diagonal `d`.
    bool MoreDiffer(size_t from, size_t len, int64_t d, size_t limit) const {
        size_t differ = 0, k = from, end = std::min(from + len, new_.size());
        while (k < end) {
            k += ExactRun(k, d, end - k);
            if (k >= end) break;
            if (++differ > limit) return true;
            ++k;
        }
        return false;
    }

    size_t ContinueCover(size_t i) {
        size_t run = ExactRun(i, diag_, new_.size());
        i += run;
        if (run > 0) lastExactEnd_ = i;
        if (i >= new_.size()) return i;
        // A differing byte: leave the diagonal for a clearly better match, absorb the byte when
        // the diagonal carries on, or end the cover. A diagonal that carries on almost unbroken
        // is not worth a search.
        if (p_.quickAbsorb > 0 && i + 1 + p_.window <= new_.size() &&
            !MoreDiffer(i + 1, p_.window, diag_, p_.quickAbsorb - 1)) {
            return i + 1;
        }
        Match m = matcher_.Find(new_, i, static_cast<size_t>(static_cast<int64_t>(i) + diag_));
        if (m.len >= MinLenFor(m.oldPos, i) && MoreDiffer(i, m.len, diag_, p_.switchGain)) {
            Close();
            Open(i, m);
            return i + m.len;
        }
        size_t window = std::min(p_.window, new_.size() - i - 1);
        size_t ahead = SameOnDiagonal(i + 1, window, diag_);
        if (ahead > 0 && 2 * ahead >= window) return i + 1;
        Close();
        return i;
    }

    size_t ScanLiteral(size_t i) {
        if (ExactRun(i, diag_, p_.resumeLen) >= p_.resumeLen) {
            size_t o = 0;
            OldAt(i, diag_, &o);
            Open(i, Match{o, p_.resumeLen});
            return i + p_.resumeLen;
        }
        size_t hint = static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(i) + diag_));
        Match m = matcher_.Find(new_, i, hint);
        if (m.len < MinLenFor(m.oldPos, i)) return i + 1;
        if (p_.lazy && i + 1 < new_.size()) {
            Match next = matcher_.Find(new_, i + 1, m.oldPos + 1);
            if (next.len > m.len + 1) {
                Open(i + 1, next);
                return i + 1 + next.len;
            }
        }
        Open(i, m);
        return i + m.len;
    }

    // Starts a cover with an exact match at new position `i`, reaching back into the
    // literals before it while that gains more equal bytes than it costs differing ones.
    void Open(size_t i, Match m) {
        diag_ = static_cast<int64_t>(m.oldPos) - static_cast<int64_t>(i);
        size_t floor = covers_->empty() ? 0 : covers_->back().newPos + covers_->back().len;
        size_t start = i;
        int64_t score = 0, bestScore = 0;
        size_t o = 0;
        for (size_t k = i; k > floor && OldAt(k - 1, diag_, &o); --k) {
            score += new_[k - 1] == old_[o] ? 1 : -1;
            if (score > bestScore) {
                bestScore = score;
                start = k - 1;
            }
            if (score < bestScore - static_cast<int64_t>(p_.window)) break;
        }
        cur_ = Cover{start, static_cast<size_t>(static_cast<int64_t>(start) + diag_), 0};
        lastExactEnd_ = i + m.len;
        open_ = true;
    }

    // Ends the open cover after its last equal byte.
    void Close() {
        cur_.len = lastExactEnd_ - cur_.newPos;
        if (cur_.len > 0) {
            covers_->push_back(cur_);
            prevOldEnd_ = cur_.oldPos + cur_.len;
            prevNewEnd_ = cur_.newPos + cur_.len;
            history_.Push(cur_.oldPos, prevOldEnd_);
        }
        open_ = false;
    }

    std::span<const uint8_t> old_;
    std::span<const uint8_t> new_;
    const Matcher &matcher_;
    const CoverParams &p_;
    std::vector<Cover> *covers_;
    Cover cur_;
    bool open_ = false;
    int64_t diag_ = 0;
    size_t lastExactEnd_ = 0;
    size_t prevOldEnd_ = 0;
    size_t prevNewEnd_ = 0;
    PositionHistory history_;
};

}  // namespace

Status BuildCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                   const Matcher &matcher, const CoverParams &params, ProgressMeter *meter,
                   std::vector<Cover> *covers) {
    covers->clear();
    Builder builder(oldData, newData, matcher, params, covers);
    return builder.Run(meter);
}

}  // namespace nol::delta
