#include "diffengine/core/cover_builder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "diffengine/core/parallel.h"
#include "platform/threads.h"

namespace nol::delta {
namespace {

constexpr size_t kProgressEvery = size_t{1} << 20;
constexpr size_t kWarmUp = size_t{64} << 10;
constexpr size_t kShortestCover = 8;
// Diagonals this close count as the same place.
constexpr int64_t kSlack = 256;
constexpr int kRedoRounds = 4;
// How many bytes ahead of a search through literals the matcher is told to fetch.
constexpr size_t kExpectAhead = 8;

// What one covering of a span of the new data made: its covers (new positions within the span),
// and for each the place the covering went on from once it had made it, doubled, plus one when
// it went on inside the next cover (kNowhere after the last); and the diagonal it ended on.
struct Trail {
    static constexpr uint32_t kNowhere = UINT32_MAX;
    std::vector<Cover> covers;
    std::vector<uint32_t> after;
    int64_t endDiagonal = 0;
};

class Builder {
  public:
    // With `earlier`, a finished covering of the same span from another diagonal: once this one
    // stands where that one stood, in the same state, the rest is that one's and is taken from it.
    Builder(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
            const Matcher &matcher, const CoverParams &params, int64_t diagonal, Trail *trail,
            const Trail *earlier)
        : old_(oldData),
          new_(newData),
          matcher_(matcher),
          p_(params),
          trail_(trail),
          covers_(&trail->covers),
          earlier_(newData.size() < kPlaces ? earlier : nullptr),
          diag_(diagonal) {}

    Status Run(ProgressMeter *meter) {
        size_t nextReport = kProgressEvery;
        size_t i = 0;
        while (i < new_.size()) {
            if (i >= nextReport) {
                if (!meter->Step(i, new_.size())) return Status::kCancelled;
                nextReport = i + kProgressEvery;
            }
            const size_t made = covers_->size();
            i = open_ ? ContinueCover(i) : ScanLiteral(i);
            if (covers_->size() != made && WentOn(i)) return Status::kOk;
        }
        if (open_) Close();
        trail_->after.resize(covers_->size(), Trail::kNowhere);
        trail_->endDiagonal = diag_;
        return Status::kOk;
    }

  private:
    // Places of the span that a trail can name.
    static constexpr size_t kPlaces = size_t{1} << 31;

    // Notes where the covering goes on from after the cover it has just made; true when it has
    // thereby joined the earlier covering, whose rest it has then taken.
    bool WentOn(size_t i) {
        const uint32_t at = new_.size() < kPlaces ? static_cast<uint32_t>(i << 1 | (open_ ? 1 : 0))
                                                  : Trail::kNowhere;
        trail_->after.push_back(at);
        if (earlier_ == nullptr) return false;
        const std::vector<uint32_t> &places = earlier_->after;
        while (joinFrom_ < places.size() && places[joinFrom_] >> 1 < at >> 1) ++joinFrom_;
        for (size_t r = joinFrom_; r < places.size() && places[r] >> 1 == at >> 1; ++r) {
            if (places[r] == at && SameStateAs(r)) {
                covers_->insert(covers_->end(), earlier_->covers.begin() + r + 1,
                                earlier_->covers.end());
                trail_->after.insert(trail_->after.end(), places.begin() + r + 1, places.end());
                trail_->endDiagonal = earlier_->endDiagonal;
                return true;
            }
        }
        return false;
    }

    // Whether this covering, at the place the earlier one went on from after its cover `r`,
    // is in the state the earlier one was in there. What carries on from a cover is the
    // history of positions (the last kStarts covers; the last one also gives the floor for
    // reaching back and the gap of the next cover), the diagonal (the last cover's, or the one
    // just opened) and, inside a cover, where it started (its exact run ends at this place).
    bool SameStateAs(size_t r) const {
        static_assert(PositionHistory::kStarts >= PositionHistory::kEnds);
        const std::vector<Cover> &theirs = earlier_->covers;
        const size_t n = covers_->size(), m = r + 1;
        const size_t k = std::min<size_t>(PositionHistory::kStarts, n);
        if (n < PositionHistory::kStarts ? m != n : m < PositionHistory::kStarts) return false;
        if (!std::equal(covers_->end() - static_cast<ptrdiff_t>(k), covers_->end(),
                        theirs.begin() + static_cast<ptrdiff_t>(m - k))) {
            return false;
        }
        return !open_ || (m < theirs.size() && theirs[m].newPos == cur_.newPos &&
                          theirs[m].oldPos == cur_.oldPos);
    }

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
        // The search that may follow reads tables far larger than the caches: they are fetched
        // while the diagonal is tested.
        matcher_.Expect(new_, i, static_cast<size_t>(static_cast<int64_t>(i) + diag_));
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
        // Through literals the search moves on a byte at a time: the tables it will read a few
        // bytes on are fetched while this one runs (on the first literal after a cover, those
        // of every position up to there).
        for (size_t p = std::max(expected_, i) + 1; p <= i + kExpectAhead; ++p) {
            matcher_.Expect(new_, p, hint + (p - i));
        }
        expected_ = i + kExpectAhead;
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
    Trail *trail_;
    std::vector<Cover> *covers_;
    const Trail *earlier_;
    size_t joinFrom_ = 0;  // the first of the earlier covering's places not yet passed
    int64_t diag_ = 0;
    Cover cur_;
    bool open_ = false;
    size_t lastExactEnd_ = 0;
    size_t prevOldEnd_ = 0;
    size_t prevNewEnd_ = 0;
    size_t expected_ = 0;  // the furthest position the matcher was told to expect a search at
    PositionHistory history_;
};

// The diagonal a segment of the new data starting at `from` most likely begins on: the one
// that most of a few matches near its start agree on (a common string matches in many places,
// the copy the segment follows keeps matching on one diagonal). Without it the segment would
// begin where the old data begins, and the matchers, which look near the expected place first,
// might take a long while to find their way.
int64_t SeedDiagonal(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                     const Matcher &matcher, size_t from) {
    constexpr size_t kProbes = 48, kProbeStep = 512;
    const size_t guess =
        static_cast<size_t>(static_cast<double>(from) * static_cast<double>(oldData.size()) /
                            static_cast<double>(std::max<size_t>(newData.size(), 1)));
    struct Vote {
        int64_t diagonal;
        size_t len;
    };
    std::vector<Vote> votes;
    for (size_t k = 0; k < kProbes && from + k * kProbeStep < newData.size(); ++k) {
        const size_t p = from + k * kProbeStep;
        const Match m = matcher.Find(newData, p, guess + k * kProbeStep);
        if (m.len > 0) {
            votes.push_back({static_cast<int64_t>(m.oldPos) - static_cast<int64_t>(p), m.len});
        }
    }
    int64_t diagonal = static_cast<int64_t>(guess) - static_cast<int64_t>(from);
    size_t bestSupport = 0;
    for (const Vote &v : votes) {
        size_t support = 0;
        for (const Vote &w : votes) {
            if (std::abs(w.diagonal - v.diagonal) <= kSlack) support += w.len;
        }
        if (support > bestSupport) {
            bestSupport = support;
            diagonal = v.diagonal;
        }
    }
    return diagonal;
}

// One covering of one segment of the new data, from a given diagonal. It starts at `start`,
// in the warm-up before the segment's first byte; the covers from trail.covers[kept] on are
// the segment's (the first one cut at that byte where it begins before it).
struct SegmentRun {
    Trail trail;
    size_t start = 0;
    size_t kept = 0;
    Status status = Status::kOk;

    // Where the segment ended up, as a diagonal of the whole new data.
    int64_t EndDiagonal() const { return trail.endDiagonal - static_cast<int64_t>(start); }

    bool Empty() const { return kept == trail.covers.size(); }
    // The diagonal of the segment's first cover; the segment is not empty.
    int64_t FirstDiagonal() const {
        const Cover &c = trail.covers[kept];
        return static_cast<int64_t>(c.oldPos) - static_cast<int64_t>(c.newPos + start);
    }
};

// Whether a segment's covers begin on `diagonal` (where the segment before it ended).
bool StartsOn(const SegmentRun &run, int64_t diagonal) {
    return !run.Empty() && std::abs(run.FirstDiagonal() - diagonal) <= kSlack;
}

// Whether a segment that began on `seed` is covered again from where `before`, the covering of
// the segment before it, ended: that one got somewhere else, and the segment's own covering
// (`run`; null while it is not known) did not start there.
bool CoverAgain(const SegmentRun &before, int64_t seed, const SegmentRun *run) {
    return before.status == Status::kOk && !before.Empty() && before.EndDiagonal() != seed &&
           (run == nullptr || !StartsOn(*run, before.EndDiagonal()));
}

}  // namespace

Status BuildCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                   const Matcher &matcher, const CoverParams &params, ProgressMeter *meter,
                   std::vector<Cover> *covers, bool rejoin) {
    covers->clear();
    // Segments of the new data are covered independently, at the same time. Their size is
    // fixed, not derived from the number of threads, so that every machine builds the same.
    const size_t kSegment = matcher.CoverSegment();
    const size_t segments = std::max<size_t>(1, (newData.size() + kSegment - 1) / kSegment);
    std::vector<SegmentRun> runs(segments);
    std::vector<int64_t> seeds(segments, 0);
    std::atomic<uint64_t> done{0};
    auto bytesOf = [&](size_t k) {
        return std::min(newData.size(), (k + 1) * kSegment) - k * kSegment;
    };
    // Covers segment k from diagonal `seed`. A covering again joins `earlier`, a finished
    // covering of the same segment, where it meets it.
    auto cover = [&](size_t k, int64_t seed, const std::function<bool()> &keepGoing,
                     const SegmentRun *earlier) {
        const size_t from = k * kSegment, to = std::min(newData.size(), from + kSegment);
        SegmentRun run;
        // A segment starts covering a little before its first byte, so that it meets that byte
        // on the diagonal the data there follows; what it finds before it is dropped.
        run.start = from - std::min(from, kWarmUp);
        ProgressMeter inner([&keepGoing](uint32_t) { return keepGoing(); });
        const bool joins = rejoin && earlier != nullptr && earlier->status == Status::kOk;
        // Diagonals are old position minus new position; the builder's are within its span.
        Builder builder(oldData, newData.subspan(run.start, to - run.start), matcher, params,
                        seed + static_cast<int64_t>(run.start), &run.trail,
                        joins ? &earlier->trail : nullptr);
        run.status = builder.Run(&inner);
        const size_t warm = from - run.start;
        const std::vector<Cover> &found = run.trail.covers;
        while (run.kept < found.size() && found[run.kept].newPos < warm &&
               (found[run.kept].newPos + found[run.kept].len <= warm ||
                found[run.kept].newPos + found[run.kept].len - warm < kShortestCover)) {
            ++run.kept;
        }
        return run;
    };
    auto poll = [&] { return meter->Step(done.load(), 2 * newData.size()); };
    auto seed = [&](size_t k, const std::atomic<bool> &) {
        const size_t from = k * kSegment;
        if (k != 0)
            seeds[k] = SeedDiagonal(oldData, newData, matcher, from - std::min(from, kWarmUp));
    };
    if (!RunTasks(segments, seed, poll, WorkerCount())) return Status::kCancelled;

    // A segment that did not start where its predecessor ended may have started astray (the
    // seed is a guess): it is covered once more from the diagonal its predecessor ended on.
    // The first such covering is made ahead, by a thread that has nothing else left to do, as
    // soon as the predecessor's first covering is done and while the segment's own may still
    // run; it is given up as soon as the segment turns out to have started right. The outcome
    // is the same as covering again after all first coverings are done.
    platform::Mutex mutex;
    platform::ConditionVariable finished;
    std::vector<uint8_t> first(segments, 0);  // first covering done (under `mutex`)
    // The first round's covering again of each segment, where one was made (from where the
    // segment before it ended its first covering, which is what the first round takes).
    std::vector<SegmentRun> early(segments);
    std::vector<uint8_t> earlyMade(segments, 0);
    auto firstCovering = [&](size_t k, const std::atomic<bool> &stop) {
        runs[k] = cover(
            k, seeds[k], [&stop] { return !stop.load(); }, nullptr);
        done += bytesOf(k);
        {
            std::lock_guard<platform::Mutex> lock(mutex);
            first[k] = 1;
        }
        finished.notify_all();
    };
    auto coverAhead = [&](size_t k, const std::atomic<bool> &stop) {
        int64_t from = 0;
        // The segment's own covering, once done, is left alone until this round ends.
        const SegmentRun *own = nullptr;
        {
            std::unique_lock<platform::Mutex> lock(mutex);
            while (!first[k - 1] && !stop) finished.wait_for(lock, std::chrono::milliseconds(50));
            if (stop || !CoverAgain(runs[k - 1], seeds[k], first[k] ? &runs[k] : nullptr)) return;
            from = runs[k - 1].EndDiagonal();
            if (first[k]) own = &runs[k];
        }
        auto needed = [&] {
            if (stop) return false;
            std::lock_guard<platform::Mutex> lock(mutex);
            return CoverAgain(runs[k - 1], seeds[k], first[k] ? &runs[k] : nullptr);
        };
        SegmentRun run = cover(k, from, needed, own);
        if (run.status == Status::kCancelled) return;
        early[k] = std::move(run);
        earlyMade[k] = 1;
    };
    // The first coverings, then a covering ahead for each segment after the first.
    auto firstRound = [&](size_t i, const std::atomic<bool> &stop) {
        if (i < segments) {
            firstCovering(i, stop);
        } else {
            coverAhead(i - segments + 1, stop);
        }
    };
    if (!RunTasks(2 * segments - 1, firstRound, poll, WorkerCount())) return Status::kCancelled;

    // Then rounds of covering again: a segment covered again may end elsewhere, so its
    // successor is checked again, a few rounds at most.
    std::vector<uint8_t> redo(segments, 0), changed(segments, 1);
    auto again = [&](size_t k, const std::atomic<bool> &stop) {
        if (!redo[k]) return;
        runs[k] = cover(
            k, seeds[k], [&stop] { return !stop.load(); }, &runs[k]);
        done += bytesOf(k);
    };
    for (int round = 0; round < kRedoRounds; ++round) {
        bool any = false;
        for (size_t k = 0; k < segments; ++k) {
            if (runs[k].status != Status::kOk) return runs[k].status;
            redo[k] = 0;
            if (k == 0 || !changed[k - 1] || !CoverAgain(runs[k - 1], seeds[k], &runs[k])) {
                continue;
            }
            seeds[k] = runs[k - 1].EndDiagonal();
            redo[k] = 1;
            any = true;
        }
        if (!any) break;
        changed = redo;
        if (round == 0) {
            for (size_t k = 0; k < segments; ++k) {
                if (redo[k] && earlyMade[k]) {
                    runs[k] = std::move(early[k]);
                    done += bytesOf(k);
                    redo[k] = 0;
                }
            }
        }
        if (!RunTasks(segments, again, poll, WorkerCount())) return Status::kCancelled;
    }
    size_t total = 0;
    for (size_t k = 0; k < segments; ++k) {
        if (runs[k].status != Status::kOk) return runs[k].status;
        total += runs[k].trail.covers.size() - runs[k].kept;
    }
    covers->reserve(total);
    for (size_t k = 0; k < segments; ++k) {
        const SegmentRun &run = runs[k];
        const size_t from = k * kSegment;
        for (size_t j = run.kept; j < run.trail.covers.size(); ++j) {
            Cover c = run.trail.covers[j];
            c.newPos += run.start;
            if (c.newPos < from) {
                const size_t cut = from - c.newPos;
                c = Cover{from, c.oldPos + cut, c.len - cut};
            }
            covers->push_back(c);
        }
    }
    return Status::kOk;
}

}  // namespace nol::delta
