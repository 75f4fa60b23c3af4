#include "diffengine/core/cover_method.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/literal_filter.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/parallel.h"
#include "diffengine/core/reference_model.h"
#include "platform/threads.h"

namespace nol::delta {
namespace {

// The order is part of the format: sizes, coders and packed bytes are written and read in this
// order, and the values index kKinds and every per-stream array.
enum StreamId { kControl, kDiffRuns, kDiffBytes, kLiterals, kStreamCount };
constexpr StreamKind kKinds[kStreamCount] = {StreamKind::kCovers, StreamKind::kDiffRuns,
                                             StreamKind::kDiff, StreamKind::kLiteral};

// No flag bit is defined, so the decoder rejects a body whose flags are not zero.
constexpr uint64_t kKnownFlags = 0;
// Streams smaller than this unpack faster than a thread starts.
constexpr size_t kThreadWorthy = size_t{8} << 10;

// Largest raw size of each stream for `newSize` bytes of new data. The encoder never makes
// more (covers are at least 8 bytes long), the decoder allocates no more.
uint64_t StreamLimit(StreamId id, uint64_t newSize) {
    // The default covers difference bytes and literals. Both hold at most one byte per new byte,
    // because zeros merged into a run also stand for cover bytes.
    switch (id) {
        case kControl:
            return 3 * newSize + 16;
        case kDiffRuns:
            return 2 * newSize + 16;
        default:
            return newSize;
    }
}

// Maps small values of either sign to small unsigned ones: 0, -1, 1, -2 become 0, 1, 2, 3. The
// right shift yields all ones for a negative value, which flips the doubled bits: -3 doubles to -6
// and flips to 5.
uint64_t ZigZag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) {
    // The low bit carries the sign: 5 gives 2 xor -1, which is -3.
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Collects the byte-wise differences of all covers, in cover order, as runs of non-zero bytes.
class DiffRunWriter {
  public:
    // The writer only borrows the two vectors, so they must outlive it.
    DiffRunWriter(size_t mergeGap, std::vector<uint8_t> *runs, std::vector<uint8_t> *bytes)
        : mergeGap_(mergeGap), runs_(runs), bytes_(bytes) {}

    // Positions are counted in cover space, the covers laid end to end without the literals
    // between them. With a merge gap of 2, differences at 0 and 3 are two equal bytes apart, so
    // two zeros are stored and one run of four results, written as skip 0 and length minus one 3.
    void AddCover(const uint8_t *newBytes, const uint8_t *oldBytes, size_t len) {
        size_t k = 0;
        while (k < len) {
            k += CommonPrefix(newBytes + k, oldBytes + k, len - k);
            if (k == len) break;
            uint64_t at = base_ + k;
            if (open_ && at - runEnd_ <= mergeGap_) {
                for (uint64_t z = runEnd_; z < at; ++z) bytes_->push_back(0);
            } else {
                // The gap is too wide to fill, so the previous run is written before its start is
                // overwritten.
                Flush();
                open_ = true;
                runStart_ = at;
            }
            // The difference is taken modulo 256, so new 3 over old 5 stores 254, and the reader's
            // wrapping addition gives 3 again.
            bytes_->push_back(static_cast<uint8_t>(newBytes[k] - oldBytes[k]));
            runEnd_ = at + 1;
            ++k;
        }
        // The open run is not closed here, so it may continue into the next cover; the reader
        // splits it again.
        base_ += len;
    }

    // Writes the skip from the end of the previous run and the length minus one, as a run is never
    // empty. It must also be called after the last cover, or the final run's bytes would have no
    // entry; with no run open it does nothing.
    void Flush() {
        if (!open_) return;
        AppendVarint(runs_, runStart_ - prevEnd_);
        AppendVarint(runs_, runEnd_ - runStart_ - 1);
        prevEnd_ = runEnd_;
        open_ = false;
    }

  private:
    size_t mergeGap_;
    std::vector<uint8_t> *runs_;
    std::vector<uint8_t> *bytes_;
    // Cover-space position where the next cover begins.
    uint64_t base_ = 0;
    uint64_t prevEnd_ = 0;
    uint64_t runStart_ = 0;
    // One past the last differing byte of the current run.
    uint64_t runEnd_ = 0;
    bool open_ = false;
};

// Replays the difference runs onto the covers as they are copied.
class DiffRunReader {
  public:
    DiffRunReader(std::span<const uint8_t> runs, std::span<const uint8_t> bytes, uint64_t limit)
        : runs_(runs), bytes_(bytes), limit_(limit) {}

    // Loads the first run and must come before Apply. An empty run stream is valid and leaves
    // nothing to apply.
    bool Start() { return Next(); }

    // Adds the differences that fall on cover-space [base, base + len) to dst[0, len).
    bool Apply(uint64_t base, uint8_t *dst, size_t len) {
        // Calls must follow the covers in order and without gaps: each one uses up the runs before
        // its end, which keeps runPos_ at or above the next base and the subtraction below from
        // wrapping.
        const uint64_t end = base + len;
        while (have_ && runPos_ < end) {
            // A run may reach past this cover. For a run over [5, 12) and a cover over [0, 8),
            // three bytes are added now and the other four in the next call.
            size_t n = static_cast<size_t>(std::min(runEnd_, end) - runPos_);
            if (n > bytes_.size() - bytePos_) return false;
            uint8_t *d = dst + (runPos_ - base);
            const uint8_t *s = bytes_.data() + bytePos_;
            for (size_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>(d[k] + s[k]);
            bytePos_ += n;
            runPos_ += n;
            // The next run is loaded only when this one is used up; otherwise runPos_ has reached
            // the end of the cover and the loop stops.
            if (runPos_ == runEnd_ && !Next()) return false;
        }
        return true;
    }

    // Leftover runs or difference bytes mean that the streams do not belong to these covers.
    bool Finished() const { return !have_ && runs_.AtEnd() && bytePos_ == bytes_.size(); }

  private:
    bool Next() {
        have_ = false;
        // Running out of runs is a normal end: the result is true, with have_ left false.
        if (runs_.AtEnd()) return true;
        uint64_t skip = 0, lenMinusOne = 0;
        if (!runs_.ReadVarint(limit_, &skip) || !runs_.ReadVarint(limit_, &lenMinusOne)) {
            return false;
        }
        // The skip and length are read with limit_ as their bound and prevEnd_ never exceeds it,
        // so these sums stay far from overflow for a limit that is a buffer size.
        runPos_ = prevEnd_ + skip;
        runEnd_ = runPos_ + lenMinusOne + 1;
        if (runEnd_ > limit_) return false;
        prevEnd_ = runEnd_;
        have_ = true;
        return true;
    }

    CheckedReader runs_;
    std::span<const uint8_t> bytes_;
    uint64_t limit_;
    size_t bytePos_ = 0;
    // runPos_ is the next cover-space position to change; it moves through the run as covers take
    // parts of it.
    uint64_t runPos_ = 0, runEnd_ = 0, prevEnd_ = 0;
    bool have_ = false;
};

using Streams = std::array<std::vector<uint8_t>, kStreamCount>;

Status UnpackOne(int s, uint8_t coder, std::span<const uint8_t> packed, Streams *raw) {
    // An empty stream has neither a coder nor packed bytes in the body, so there is nothing to
    // unpack.
    if ((*raw)[s].empty()) return Status::kOk;
    // This may run as the body of a thread, where an escaping exception would end the process, so
    // failed allocation becomes a status.
    try {
        return UnpackStream(coder, kKinds[s], packed, (*raw)[s]);
    } catch (const std::bad_alloc &) {
        return Status::kOutOfMemory;
    }
}

// The streams are independent until they are combined, so the bigger ones unpack on threads
// of their own; when no thread can be started they unpack one after another.
Status UnpackAll(const std::array<uint8_t, kStreamCount> &coder,
                 const std::array<std::span<const uint8_t>, kStreamCount> &packed, Streams *raw) {
    std::array<Status, kStreamCount> status;
    status.fill(Status::kOk);
    std::vector<platform::Thread> threads;
    threads.reserve(kStreamCount);
    std::array<bool, kStreamCount> started{};
    size_t largest = 0;
    for (int s = 1; s < kStreamCount; ++s) {
        if ((*raw)[s].size() > (*raw)[largest].size()) largest = static_cast<size_t>(s);
    }
    for (int s = 0; s < kStreamCount; ++s) {
        if (static_cast<size_t>(s) == largest || (*raw)[s].size() < kThreadWorthy) continue;
        try {
            threads.emplace_back([&, s] { status[s] = UnpackOne(s, coder[s], packed[s], raw); });
            started[s] = true;
        } catch (const std::system_error &) {
            break;
        }
    }
    for (int s = 0; s < kStreamCount; ++s) {
        if (!started[s]) status[s] = UnpackOne(s, coder[s], packed[s], raw);
    }
    for (platform::Thread &t : threads) t.join();
    for (Status st : status) {
        if (st != Status::kOk) return st;
    }
    return Status::kOk;
}

}  // namespace

namespace {

// The four raw streams of one set of covers, with the references `model` predicts taken as the
// old bytes; false when one exceeds the format's bounds.
bool MakeStreams(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                 const std::vector<Cover> &covers, const CoverEncoding &encoding,
                 const ReferenceModel &model, Streams *raw) {
    DiffRunWriter diffs(encoding.diffMergeGap, &(*raw)[kDiffRuns], &(*raw)[kDiffBytes]);
    std::vector<uint8_t> &control = (*raw)[kControl];
    std::vector<uint8_t> &literals = (*raw)[kLiterals];
    std::unique_ptr<ReferencePredictor> predictor;
    if (model.kinds != 0) {
        predictor = std::make_unique<ReferencePredictor>(model, oldData.size());
        // The predictor needs the whole set of covers before its first prediction; the decoder
        // adds them in the same order.
        for (const Cover &c : covers) predictor->Add(c);
        predictor->Seal();
    }
    std::vector<uint8_t> predicted;
    size_t newPos = 0;
    PositionHistory history;
    for (const Cover &c : covers) {
        // Covers must be sorted and must not overlap, or this subtraction would wrap.
        size_t gap = c.newPos - newPos;
        literals.insert(literals.end(), newData.begin() + newPos, newData.begin() + c.newPos);
        uint64_t distance = 0;
        unsigned baseIndex = history.Nearest(c.oldPos, gap, &distance);
        // Nearest gives only an unsigned distance, so the base is fetched again to get the signed
        // offset. For a first cover at new 10 and old 10 with length 20, base 1 is 0 + 10, and the
        // control stream gets 10, 19, 1, 0.
        int64_t base = static_cast<int64_t>(history.Base(baseIndex, gap));
        AppendVarint(&control, gap);
        AppendVarint(&control, c.len - 1);
        AppendVarint(&control, baseIndex);
        AppendVarint(&control, ZigZag(static_cast<int64_t>(c.oldPos) - base));
        const uint8_t *oldBytes = oldData.data() + c.oldPos;
        if (predictor) {
            // Predict works in place, so it gets a copy of the old bytes. The differences are then
            // taken against the predicted bytes, which the decoder also has before it adds them.
            predicted.assign(oldBytes, oldBytes + c.len);
            predictor->Predict(oldData, c, predicted.data());
            oldBytes = predicted.data();
        }
        diffs.AddCover(newData.data() + c.newPos, oldBytes, c.len);
        newPos = c.newPos + c.len;
        // Pushed only after the cover is coded, because the decoder learns its position only by
        // decoding it.
        history.Push(c.oldPos, c.oldPos + c.len);
    }
    diffs.Flush();
    // The literals after the last cover have no control entry; the decoder recognizes them as what
    // remains of the new data.
    literals.insert(literals.end(), newData.begin() + newPos, newData.end());
    // The decoder reads the sizes against the same limits, so a set of covers beyond them must not
    // become a payload.
    for (int s = 0; s < kStreamCount; ++s) {
        if ((*raw)[s].size() > StreamLimit(static_cast<StreamId>(s), newData.size())) return false;
    }
    return true;
}

// One try on one stream of one candidate. A probe is a quick version (LZMA preset 1, on the
// stream's first kProbeSample bytes) of a strong LZMA try, at `rank` in the stream's list, that
// tells the second round which of its settings to make.
struct Task {
    size_t candidate;
    int stream;
    size_t rank;  // place in the stream's list of tries
    PackTry attempt;
    bool probe = false;
};

// The smallest packing of a stream so far; stored (the raw bytes) until a try packs smaller.
struct Kept {
    PackedStream packed;
    size_t rank = 0;
    bool stored = true;
};

// How much of a stream a probe packs.
constexpr size_t kProbeSample = size_t{256} << 10;

PackTry ProbeOf(PackTry attempt) {
    attempt.level = 1;
    return attempt;
}

// A first round that saved less than this share of a stream of at least kIncompressible bytes
// found it incompressible (already-compressed data): the strong tries would not save more.
constexpr size_t kIncompressible = size_t{16} << 10;
constexpr size_t kIncompressibleSavingDen = 64;  // 1.6 %

// Candidates whose first round packs more than this share above the best one's are not packed
// any further: the strong tries have taken a few percent off every candidate alike.
constexpr size_t kCandidateSlackDen = 32;  // 3.1 %

// LZMA settings of the strong list made at preset 9 per stream: those whose probes packed
// smallest (the probes rank the settings as preset 9 does, within a few tenths of a percent).
constexpr size_t kStrongSettings = 1;

// Where the second round packs several candidates further, it packs first the one that its
// first round promises smallest (the leader), then each other only if it may still win after
// what the leader's tries gained on each stream. The candidates hold the same bytes of the same
// files, cut differently, so a coder gains on a stream of one about what it gains, in share of
// the first round's size, on the same stream of another (within 2-4 % of the gain on the
// corpus's streams of hundreds of KB). A candidate whose payload less those gains stays above
// the smallest by more than 1/kGainSlackDen of the gains is not packed further. Candidates of
// fewer than kEstimateFrom bytes of such streams are always packed: on small streams the gains
// vary more from one cut to the other, and the tries cost little.
constexpr uint64_t kGainSlackDen = 32;
constexpr uint64_t kEstimateFrom = uint64_t{1} << 20;

// Applies the x86 literal filter to each literal run of `literals`, at its place in the new
// data, which `covers` tell.
void FilterLiteralRuns(const std::vector<Cover> &covers, std::vector<uint8_t> *literals) {
    size_t newPos = 0, litPos = 0;
    for (const Cover &c : covers) {
        const size_t gap = c.newPos - newPos;
        FilterX86Literals(std::span<uint8_t>(literals->data() + litPos, gap), newPos, true);
        litPos += gap;
        newPos = c.newPos + c.len;
    }
    FilterX86Literals(std::span<uint8_t>(literals->data() + litPos, literals->size() - litPos),
                      newPos, true);
}

// Whether the filtered literals pack smaller than the plain ones, by LZMA preset 1 over the
// whole streams up to kFilterSample, else over four slices of a quarter of that spread over
// them (on the literals of new x86 code the filter takes 5-7 % off LZMA's output; on other
// data it may spoil a little).
constexpr size_t kFilterSample = size_t{512} << 10;
// Below this the filter is not tried: a few calls in a few KB gain less than the probes cost.
constexpr size_t kFilterFrom = size_t{4} << 10;

bool FilterPays(std::span<const uint8_t> plain, std::span<const uint8_t> filtered) {
    constexpr size_t kSlices = 4, kSlice = kFilterSample / kSlices;
    std::vector<std::pair<size_t, size_t>> parts;
    if (plain.size() <= kFilterSample) {
        parts.emplace_back(0, plain.size());
    } else {
        for (size_t k = 0; k < kSlices; ++k) {
            parts.emplace_back((plain.size() - kSlice) / (kSlices - 1) * k, kSlice);
        }
    }
    const PackTry quick{PackTry::kLzma, 1, 3, 0, 0};
    uint64_t plainSize = 0, filteredSize = 0;
    for (const auto &[from, size] : parts) {
        PackedStream a, b;
        RunPackTry(plain.subspan(from, size), StreamKind::kLiteral, quick, {}, &a);
        RunPackTry(filtered.subspan(from, size), StreamKind::kLiteral, quick, {}, &b);
        plainSize += a.bytes.empty() ? size : a.bytes.size();
        filteredSize += b.bytes.empty() ? size : b.bytes.size();
    }
    return filteredSize < plainSize;
}

// The method's tag, the reference model when there is one, and the body.
void AppendPayload(const Streams &raw, const std::array<PackedStream, kStreamCount> &packed,
                   const ReferenceModel &model, bool filtered, std::vector<uint8_t> *out) {
    if (filtered) out->push_back(kTagFilteredLiterals);
    if (model.kinds == 0) {
        out->push_back(kTagCovers);
    } else {
        out->push_back(kTagCoversWithReferences);
        AppendVarint(out, model.kinds);
        AppendVarint(out, ZigZag(model.beyondShift));
    }
    int lastNonEmpty = -1;
    for (int s = 0; s < kStreamCount; ++s) {
        if (!raw[s].empty()) lastNonEmpty = s;
    }
    AppendVarint(out, 0);
    for (int s = 0; s < kStreamCount; ++s) AppendVarint(out, raw[s].size());
    for (int s = 0; s < kStreamCount; ++s) {
        if (raw[s].empty()) continue;
        out->push_back(packed[s].coder);
        if (s != lastNonEmpty) AppendVarint(out, packed[s].bytes.size());
    }
    for (int s = 0; s < kStreamCount; ++s) {
        if (!raw[s].empty())
            out->insert(out->end(), packed[s].bytes.begin(), packed[s].bytes.end());
    }
}

}  // namespace

namespace {

// One candidate set of covers while it is packed: its raw streams, what packed each smallest so
// far, the sizes of the first round's tries and of the probes of the strong LZMA settings, by
// place in the stream's list of tries (SIZE_MAX where not made, SIZE_MAX - 1 where it gave
// nothing).
struct PackedCandidate {
    Streams raw;
    ReferenceModel model;
    bool fits = false;
    bool filtered = false;  // the literals' x86 calls and jumps filtered
    std::array<Kept, kStreamCount> kept;
    std::array<std::vector<size_t>, kStreamCount> tried;
    std::array<std::vector<size_t>, kStreamCount> probes;
};

size_t KeptSize(const PackedCandidate &c, int s) {
    return c.kept[s].stored ? c.raw[s].size() : c.kept[s].packed.bytes.size();
}

// The candidate's payload so far, less its tags and sizes: the sum of its streams as kept.
uint64_t KeptTotal(const PackedCandidate &c) {
    uint64_t sum = 0;
    for (int s = 0; s < kStreamCount; ++s) sum += KeptSize(c, s);
    return sum;
}

// The streams, as (candidate, stream), on which the second round of the strong stage makes its
// own tries: those of the candidates whose first round packed within kCandidateSlackDen of the
// best one, less the streams the first round found incompressible.
std::vector<std::pair<size_t, int>> StrongStreams(const std::vector<PackedCandidate> &cands) {
    std::vector<uint64_t> estimate(cands.size(), UINT64_MAX);
    uint64_t best = UINT64_MAX;
    for (size_t c = 0; c < cands.size(); ++c) {
        if (!cands[c].fits) continue;
        estimate[c] = KeptTotal(cands[c]);
        best = std::min(best, estimate[c]);
    }
    std::vector<std::pair<size_t, int>> streams;
    for (size_t c = 0; c < cands.size(); ++c) {
        if (estimate[c] == UINT64_MAX || estimate[c] > best + best / kCandidateSlackDen) continue;
        for (int s = 0; s < kStreamCount; ++s) {
            const size_t size = cands[c].raw[s].size();
            if (size == 0 || (size >= kIncompressible &&
                              KeptSize(cands[c], s) + size / kIncompressibleSavingDen >= size)) {
                continue;
            }
            streams.emplace_back(c, s);
        }
    }
    return streams;
}

// The first strong LZMA setting of a list of tries whose first `fast` are the fast stage's.
size_t FirstStrongLzma(const std::vector<PackTry> &all, size_t fast) {
    size_t k = fast;
    while (k < all.size() && all[k].method != PackTry::kLzma) ++k;
    return k;
}

// The probes on `streams`, made only there. With `rank`, those of the strong LZMA settings,
// which the second round needs only where it makes tries; a probe that would repeat a
// first-round try (the same setting on the whole stream) takes that try's size instead. With
// `scale`, on the streams whose first round was zstd (the big ones, with one strong setting),
// the first round's try and a probe of the strong LZMA setting on the same sample: they tell
// how much LZMA gains there, so that candidates are compared as if the first round had packed
// them all with LZMA (Promise).
std::vector<Task> ProbeRound(std::vector<PackedCandidate> &cands,
                             const std::vector<std::pair<size_t, int>> &streams, PackEffort effort,
                             bool scale, bool rank) {
    std::vector<Task> tasks;
    for (const auto &[c, s] : streams) {
        const size_t size = cands[c].raw[s].size();
        const std::vector<PackTry> all = PackTries(size, effort, kKinds[s]);
        const size_t fast = PackTries(size, PackEffort::kFast, kKinds[s]).size();
        const size_t lzma = FirstStrongLzma(all, fast);
        if (scale && all[0].method == PackTry::kZstd && lzma < all.size()) {
            tasks.push_back({c, s, 0, all[0], true});
            tasks.push_back({c, s, lzma, ProbeOf(all[lzma]), true});
        }
        if (!rank) continue;
        size_t settings = 0;
        for (size_t k = fast; k < all.size(); ++k) settings += all[k].method == PackTry::kLzma;
        if (settings <= kStrongSettings) continue;
        for (size_t k = fast; k < all.size(); ++k) {
            if (all[k].method != PackTry::kLzma) continue;
            const PackTry probe = ProbeOf(all[k]);
            const auto same =
                std::find(all.begin(), all.begin() + static_cast<ptrdiff_t>(fast), probe);
            const size_t j = static_cast<size_t>(same - all.begin());
            if (size <= kProbeSample && j < fast && cands[c].tried[s][j] != SIZE_MAX) {
                cands[c].probes[s][k] = cands[c].tried[s][j];
            } else {
                tasks.push_back({c, s, k, probe, true});
            }
        }
    }
    return tasks;
}

// What the first round promises of a candidate's payload (the sum of its streams), with the
// streams packed by zstd there brought to LZMA's terms by the probes on their sample.
uint64_t Promise(const PackedCandidate &cand, PackEffort effort) {
    uint64_t sum = 0;
    for (int s = 0; s < kStreamCount; ++s) {
        const size_t size = cand.raw[s].size();
        uint64_t kept = KeptSize(cand, s);
        const std::vector<PackTry> all = PackTries(size, effort, kKinds[s]);
        if (!all.empty() && all[0].method == PackTry::kZstd && !cand.kept[s].stored) {
            const size_t lzma =
                FirstStrongLzma(all, PackTries(size, PackEffort::kFast, kKinds[s]).size());
            const size_t zstd = cand.probes[s][0];
            const size_t other = lzma < all.size() ? cand.probes[s][lzma] : SIZE_MAX;
            if (zstd < SIZE_MAX - 1 && other < SIZE_MAX - 1 && zstd != 0) {
                kept = static_cast<uint64_t>(static_cast<double>(kept) * other / zstd);
            }
        }
        sum += kept;
    }
    return sum;
}

// The second round of the strong stage: its own tries on `streams`.
std::vector<Task> StrongRound(const std::vector<PackedCandidate> &cands,
                              const std::vector<std::pair<size_t, int>> &streams,
                              PackEffort effort) {
    std::vector<Task> tasks;
    for (const auto &[c, s] : streams) {
        const size_t size = cands[c].raw[s].size();
        const std::vector<PackTry> all = PackTries(size, effort, kKinds[s]);
        const size_t fast = PackTries(size, PackEffort::kFast, kKinds[s]).size();
        // The LZMA settings by their probes' sizes, the earlier on a tie.
        const std::vector<size_t> &probes = cands[c].probes[s];
        std::vector<size_t> lzma;
        for (size_t k = fast; k < all.size(); ++k) {
            if (all[k].method == PackTry::kLzma) lzma.push_back(k);
        }
        std::stable_sort(lzma.begin(), lzma.end(),
                         [&](size_t a, size_t b) { return probes[a] < probes[b]; });
        const auto last =
            lzma.begin() + static_cast<ptrdiff_t>(std::min(lzma.size(), kStrongSettings));
        for (size_t k = fast; k < all.size(); ++k) {
            const bool chosen = std::find(lzma.begin(), last, k) != last;
            if (all[k].method != PackTry::kLzma || chosen) tasks.push_back({c, s, k, all[k]});
        }
    }
    return tasks;
}

}  // namespace

bool FallsBehind(uint64_t total, uint64_t raw, std::span<const StreamGain> streams, uint64_t best) {
    if (raw < kEstimateFrom) return false;
    uint64_t gain = 0;
    for (const StreamGain &g : streams) {
        if (g.leaderBefore == 0 || g.leaderAfter > g.leaderBefore || g.size > total) return false;
        // In floating point: the product of two sizes may not fit 64 bits.
        gain += static_cast<uint64_t>(static_cast<double>(g.size) *
                                      static_cast<double>(g.leaderBefore - g.leaderAfter) /
                                      static_cast<double>(g.leaderBefore));
    }
    return gain <= total && total - gain > best + gain / kGainSlackDen;
}

struct CoverPacking::State {
    std::span<const uint8_t> oldData, newData;
    CoverEncoding encoding;
    MemoryGate *gate = nullptr;
    uint64_t held = 0;  // the candidates' covers and raw streams, held in the gate
    std::vector<PackedCandidate> candidates;

    ~State() {
        if (gate != nullptr) gate->Release(held);
    }

    // Runs the tasks on up to `workers` threads, keeping per stream the smallest result (the
    // earlier in the stream's list of tries on a tie); false when cancelled.
    bool Round(std::vector<Task> &work, const PackProgress &progress, size_t workers) {
        uint64_t total = 0;
        for (const Task &t : work) total += candidates[t.candidate].raw[t.stream].size();
        // The longest tasks first, so that the last one to finish is a short one.
        std::stable_sort(work.begin(), work.end(), [&](const Task &x, const Task &y) {
            return PackTryCost(candidates[x.candidate].raw[x.stream].size(), x.attempt) >
                   PackTryCost(candidates[y.candidate].raw[y.stream].size(), y.attempt);
        });
        platform::Mutex keeping;
        std::atomic<uint64_t> done{0};
        std::function<bool()> poll;
        if (progress) poll = [&] { return progress(done.load(), total); };
        std::vector<uint8_t> finishedTask(work.size(), 0);
        bool finished = RunTasks(
            work.size(),
            [&](size_t i, const std::atomic<bool> &stop) {
                const Task &t = work[i];
                PackedCandidate &c = candidates[t.candidate];
                const std::vector<uint8_t> &whole = c.raw[t.stream];
                // A probe packs the stream's first part only, and is never kept.
                const std::span<const uint8_t> stream(
                    whole.data(), t.probe ? std::min(whole.size(), kProbeSample) : whole.size());
                KeepGoing keepGoing = [&stop] { return !stop.load(); };
                const uint64_t need = PackTryMemory(stream.size(), t.attempt);
                if (!gate->Take(need, stop)) return;
                PackedStream result;
                finishedTask[i] =
                    RunPackTry(stream, kKinds[t.stream], t.attempt, keepGoing, &result);
                gate->Give(need);
                std::lock_guard<platform::Mutex> lock(keeping);
                const size_t size = result.bytes.size();
                done += whole.size();
                const size_t made = size != 0 ? size : SIZE_MAX - 1;
                if (t.probe) {
                    c.probes[t.stream][t.rank] = made;
                    return;
                }
                c.tried[t.stream][t.rank] = made;
                Kept &k = c.kept[t.stream];
                const size_t keptSize = k.stored ? whole.size() : k.packed.bytes.size();
                if (size != 0 &&
                    (size < keptSize || (size == keptSize && !k.stored && t.rank < k.rank))) {
                    result.bytes.shrink_to_fit();
                    k = Kept{std::move(result), t.rank, false};
                }
            },
            poll, std::min(workers, WorkerCount()));
        for (uint8_t f : finishedTask) finished = finished && f != 0;
        return finished;
    }

    // The probes that rank the strong LZMA settings on `streams`, then the strong tries there;
    // false when cancelled.
    bool ProbeAndTry(const std::vector<std::pair<size_t, int>> &streams,
                     const PackProgress &probing, const PackProgress &trying, size_t workers) {
        std::vector<Task> tasks = ProbeRound(candidates, streams, encoding.effort, false, true);
        if (!Round(tasks, probing, workers)) return false;
        tasks = StrongRound(candidates, streams, encoding.effort);
        return Round(tasks, trying, workers);
    }

    // The strong stage's second round: the leader's probes and tries, then those of the other
    // candidates that may still win (kGainSlackDen); false when cancelled.
    bool SecondRound(const PackProgress &progress, size_t workers) {
        const PackEffort effort = encoding.effort;
        // Each round fills its share of the progress scale: [from, to) of 16.
        auto share = [&](uint64_t from, uint64_t to) -> PackProgress {
            if (!progress) return {};
            return [&progress, from, to](uint64_t done, uint64_t total) {
                return progress(from * total + (to - from) * done, 16 * total);
            };
        };
        const std::vector<std::pair<size_t, int>> streams = StrongStreams(candidates);
        std::vector<std::vector<int>> of(candidates.size());
        for (const auto &[c, s] : streams) of[c].push_back(s);
        size_t packed = 0, leader = 0;
        uint64_t promise = UINT64_MAX;
        for (size_t c = 0; c < candidates.size(); ++c) packed += !of[c].empty();
        if (packed <= 1) return ProbeAndTry(streams, share(0, 2), share(2, 16), workers);
        std::vector<Task> probes = ProbeRound(candidates, streams, effort, true, false);
        if (!Round(probes, share(0, 1), workers)) return false;
        for (size_t c = 0; c < candidates.size(); ++c) {
            if (of[c].empty()) continue;
            const uint64_t p = Promise(candidates[c], effort);
            if (p < promise) {
                promise = p;
                leader = c;
            }
        }
        std::array<size_t, kStreamCount> before;
        for (int s = 0; s < kStreamCount; ++s) before[s] = KeptSize(candidates[leader], s);
        std::vector<std::pair<size_t, int>> first, rest;
        for (int s : of[leader]) first.emplace_back(leader, s);
        if (!ProbeAndTry(first, share(1, 2), share(2, 8), workers)) return false;
        uint64_t best = UINT64_MAX;
        for (const PackedCandidate &cand : candidates) {
            if (cand.fits) best = std::min(best, KeptTotal(cand));
        }
        for (size_t c = 0; c < candidates.size(); ++c) {
            if (c == leader || of[c].empty() || Outrun(c, leader, of, before, best)) continue;
            for (int s : of[c]) rest.emplace_back(c, s);
        }
        return ProbeAndTry(rest, share(8, 9), share(9, 16), workers);
    }

    // Whether candidate `c` is left out of the second round (FallsBehind), the leader's streams
    // having been `before` its tries.
    bool Outrun(size_t c, size_t leader, const std::vector<std::vector<int>> &of,
                const std::array<size_t, kStreamCount> &before, uint64_t best) const {
        const PackedCandidate &cand = candidates[c];
        const uint64_t total = KeptTotal(cand);
        uint64_t raw = 0;
        std::vector<StreamGain> gains;
        for (int s : of[c]) {
            // A stream the leader's tries did not work on tells nothing of its gain.
            if (std::find(of[leader].begin(), of[leader].end(), s) == of[leader].end()) {
                return false;
            }
            raw += cand.raw[s].size();
            gains.push_back({KeptSize(cand, s), before[s], KeptSize(candidates[leader], s)});
        }
        return FallsBehind(total, raw, gains, best);
    }
};

CoverPacking::CoverPacking(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                           const CoverEncoding &encoding, MemoryGate *gate)
    : state_(std::make_unique<State>()) {
    state_->oldData = oldData;
    state_->newData = newData;
    state_->encoding = encoding;
    state_->gate = gate;
}

CoverPacking::~CoverPacking() = default;
CoverPacking::CoverPacking(CoverPacking &&) noexcept = default;

CoverResult CoverPacking::PackFirst(const std::vector<const std::vector<Cover> *> &candidates,
                                    const PackProgress &progress, size_t workers) {
    State &st = *state_;
    const size_t first = st.candidates.size();
    st.candidates.resize(first + candidates.size());
    // The encoders of the big streams take tens of MB each: no more run at once than fit in
    // what the covers and raw streams leave of the gate's memory (one always does).
    uint64_t held = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
        PackedCandidate &c = st.candidates[first + k];
        if (st.encoding.references) {
            c.model = ChooseReferenceModel(st.oldData, st.newData, *candidates[k]);
        }
        c.fits = MakeStreams(st.oldData, st.newData, *candidates[k], st.encoding, c.model, &c.raw);
        if (!c.fits) c.raw = Streams{};
        // The same x86 executables as the reference model: where their literals (new code)
        // pack smaller filtered, they are.
        if (c.fits && st.encoding.references && c.raw[kLiterals].size() >= kFilterFrom) {
            std::vector<uint8_t> filtered = c.raw[kLiterals];
            FilterLiteralRuns(*candidates[k], &filtered);
            if (FilterPays(c.raw[kLiterals], filtered)) {
                c.raw[kLiterals].swap(filtered);
                c.filtered = true;
            }
        }
        held += candidates[k]->size() * sizeof(Cover);
        for (const std::vector<uint8_t> &stream : c.raw) held += stream.size();
    }
    st.gate->Hold(held);
    st.held += held;
    // Every try on every stream of every candidate is one task. The strong stage runs in two
    // rounds: first the fast stage's tries, then its own, only where the first round says they
    // may pay, after a quick probe (LZMA preset 1) of each of its own LZMA settings there
    // (StrongRound and ProbeRound, in Finish).
    std::vector<Task> tasks;
    for (size_t c = first; c < st.candidates.size(); ++c) {
        PackedCandidate &cand = st.candidates[c];
        for (int s = 0; s < kStreamCount; ++s) {
            const size_t size = cand.raw[s].size();
            const std::vector<PackTry> all = PackTries(size, st.encoding.effort, kKinds[s]);
            cand.tried[s].assign(all.size(), SIZE_MAX);
            cand.probes[s].assign(all.size(), SIZE_MAX);
            // Already-compressed streams stay stored (and so out of the second round too): a
            // quick pass tells them.
            if (size >= kIncompressible && LooksIncompressible(cand.raw[s])) continue;
            const size_t fast = PackTries(size, PackEffort::kFast, kKinds[s]).size();
            for (size_t k = 0; k < fast; ++k) tasks.push_back({c, s, k, all[k]});
        }
    }
    return st.Round(tasks, progress, workers) ? CoverResult::kOk : CoverResult::kCancelled;
}

CoverResult CoverPacking::Finish(const PackProgress &progress, size_t workers, size_t *chosen,
                                 bool *allFit, std::vector<uint8_t> *out,
                                 std::vector<size_t> *sizes) {
    State &st = *state_;
    std::vector<PackedCandidate> &cands = st.candidates;
    if (st.encoding.effort == PackEffort::kStrong) {
        if (!st.SecondRound(progress, workers)) return CoverResult::kCancelled;
    }
    std::vector<uint8_t> body, smallest;
    bool any = false;
    *allFit = true;
    if (sizes) sizes->assign(cands.size(), SIZE_MAX);
    for (size_t c = 0; c < cands.size(); ++c) {
        *allFit = *allFit && cands[c].fits;
        if (!cands[c].fits) continue;
        std::array<PackedStream, kStreamCount> best;
        for (int s = 0; s < kStreamCount; ++s) {
            if (cands[c].kept[s].stored) {
                best[s].coder = kCoderStored;
                best[s].bytes.assign(cands[c].raw[s].begin(), cands[c].raw[s].end());
            } else {
                best[s] = std::move(cands[c].kept[s].packed);
                cands[c].kept[s] = Kept{};
            }
        }
        body.clear();
        AppendPayload(cands[c].raw, best, cands[c].model, cands[c].filtered, &body);
        if (sizes) (*sizes)[c] = body.size();
        if (!any || body.size() < smallest.size()) {
            smallest.swap(body);
            *chosen = c;
            any = true;
        }
    }
    if (!any) return CoverResult::kTooLarge;
    out->insert(out->end(), smallest.begin(), smallest.end());
    return CoverResult::kOk;
}

CoverResult EncodeSmallestCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                 const std::vector<const std::vector<Cover> *> &candidates,
                                 const CoverEncoding &encoding, const PackProgress &progress,
                                 size_t *chosen, bool *allFit, std::vector<uint8_t> *out,
                                 MemoryGate *gate, size_t workers) {
    CoverPacking packing(oldData, newData, encoding, gate);
    // Progress: the first round, then the second, each over the whole scale's half.
    PackProgress first, second;
    if (progress) {
        first = [&](uint64_t done, uint64_t total) { return progress(done, 2 * total); };
        second = [&](uint64_t done, uint64_t total) { return progress(total + done, 2 * total); };
    }
    if (CoverResult r = packing.PackFirst(candidates, first, workers); r != CoverResult::kOk) {
        return r;
    }
    return packing.Finish(second, workers, chosen, allFit, out, nullptr);
}

CoverResult EncodeCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                         const std::vector<Cover> &covers, const CoverEncoding &encoding,
                         const PackProgress &progress, std::vector<uint8_t> *out, uint64_t memory) {
    size_t chosen = 0;
    bool allFit = true;
    MemoryGate gate(memory);
    // allFit can be dropped here: with a single candidate, one that does not fit already gives
    // kTooLarge.
    return EncodeSmallestCovers(oldData, newData, {&covers}, encoding, progress, &chosen, &allFit,
                                out, &gate);
}

namespace {

// Reads the covers stream one cover at a time, each checked against the sizes: the literals
// before it and the cover itself inside the new data, the cover inside the old.
class CoverReader {
  public:
    CoverReader(std::span<const uint8_t> control, size_t oldSize, size_t newSize, size_t shortest)
        : control_(control), oldSize_(oldSize), newSize_(newSize), shortest_(shortest) {}

    bool AtEnd() const { return control_.AtEnd(); }

    // The next cover and the number of literals before it; false when malformed.
    bool Next(uint64_t *gap, Cover *cover) {
        uint64_t lenMinusOne = 0, baseIndex = 0, delta = 0;
        // Bounding the gap by what is left keeps newPos_ within the new data, so the later
        // subtractions cannot wrap.
        if (!control_.ReadVarint(newSize_ - newPos_, gap)) return false;
        newPos_ += *gap;
        // At least one byte must remain for the cover. With 100 new bytes and a first gap of 90,
        // length minus one may be at most 9.
        if (newPos_ == newSize_ || !control_.ReadVarint(newSize_ - newPos_ - 1, &lenMinusOne)) {
            return false;
        }
        const size_t len = lenMinusOne + 1;
        if (len < shortest_ || !control_.ReadVarint(PositionHistory::kBases - 1, &baseIndex) ||
            !control_.ReadVarint(UINT64_MAX, &delta)) {
            return false;
        }
        // Bases are old positions or an old position plus a gap: both well below 2^62.
        const int64_t base =
            static_cast<int64_t>(history_.Base(static_cast<unsigned>(baseIndex), *gap));
        const int64_t d = UnZigZag(delta);
        // The lower bound keeps base + d from going negative, the upper one keeps the sum from
        // overflowing; the exact check against the old size follows.
        if (d < -base || d > static_cast<int64_t>(oldSize_)) return false;
        const uint64_t oldPos = static_cast<uint64_t>(base + d);
        if (oldPos > oldSize_ || len > oldSize_ - oldPos) return false;
        *cover = Cover{newPos_, oldPos, len};
        newPos_ += len;
        // Mirrors the encoder's Push after each cover, so later base indexes select the same
        // positions.
        history_.Push(oldPos, oldPos + len);
        return true;
    }

  private:
    CheckedReader control_;
    size_t oldSize_, newSize_, shortest_;
    // End of the last cover read, from which the next gap counts.
    size_t newPos_ = 0;
    PositionHistory history_;
};

Status DecodeBody(std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                  const ReferenceModel *model, bool filtered, std::span<uint8_t> newData) {
    CheckedReader reader(body);
    uint64_t flags = 0;
    NOL_CORRUPT_IF(!reader.ReadVarint(UINT64_MAX, &flags) || (flags & ~kKnownFlags) != 0);
    std::array<uint64_t, kStreamCount> rawSize{};
    for (int s = 0; s < kStreamCount; ++s) {
        NOL_CORRUPT_IF(
            !reader.ReadVarint(StreamLimit(static_cast<StreamId>(s), newData.size()), &rawSize[s]));
    }
    int lastNonEmpty = -1;
    for (int s = 0; s < kStreamCount; ++s) {
        if (rawSize[s] != 0) lastNonEmpty = s;
    }
    std::array<uint8_t, kStreamCount> coder{};
    std::array<uint64_t, kStreamCount> packedSize{};
    for (int s = 0; s < kStreamCount; ++s) {
        if (rawSize[s] == 0) continue;
        NOL_CORRUPT_IF(!reader.ReadByte(&coder[s]));
        if (s != lastNonEmpty) NOL_CORRUPT_IF(!reader.ReadVarint(body.size(), &packedSize[s]));
    }
    std::array<std::span<const uint8_t>, kStreamCount> packed;
    for (int s = 0; s < kStreamCount; ++s) {
        if (rawSize[s] == 0) continue;
        if (s == lastNonEmpty) packedSize[s] = reader.Remaining();
        NOL_CORRUPT_IF(!reader.Take(packedSize[s], &packed[s]));
    }
    NOL_CORRUPT_IF(!reader.AtEnd());
    std::array<std::vector<uint8_t>, kStreamCount> raw;
    for (int s = 0; s < kStreamCount; ++s) raw[s].resize(rawSize[s]);
    if (Status st = UnpackAll(coder, packed, &raw); st != Status::kOk) return st;

    // Predictions look up where any cover's old bytes went, so all covers are read first.
    const size_t shortest = model != nullptr ? kShortestPredictedCover : 1;
    std::unique_ptr<ReferencePredictor> predictor;
    uint64_t gap = 0;
    Cover c;
    if (model != nullptr) {
        predictor = std::make_unique<ReferencePredictor>(*model, oldData.size());
        CoverReader all(raw[kControl], oldData.size(), newData.size(), shortest);
        while (!all.AtEnd()) {
            NOL_CORRUPT_IF(!all.Next(&gap, &c));
            predictor->Add(c);
        }
        predictor->Seal();
    }
    CoverReader covers(raw[kControl], oldData.size(), newData.size(), shortest);
    std::span<const uint8_t> literals(raw[kLiterals]);
    DiffRunReader diffs(raw[kDiffRuns], raw[kDiffBytes], newData.size());
    NOL_CORRUPT_IF(!diffs.Start());
    size_t newPos = 0, litPos = 0;
    uint64_t coverSpace = 0;
    while (!covers.AtEnd()) {
        NOL_CORRUPT_IF(!covers.Next(&gap, &c));
        NOL_CORRUPT_IF(gap > literals.size() - litPos);
        if (gap != 0) std::memcpy(newData.data() + newPos, literals.data() + litPos, gap);
        if (filtered) FilterX86Literals(newData.subspan(newPos, gap), newPos, false);
        litPos += gap;
        uint8_t *dst = newData.data() + c.newPos;
        std::memcpy(dst, oldData.data() + c.oldPos, c.len);
        if (predictor) predictor->Predict(oldData, c, dst);
        NOL_CORRUPT_IF(!diffs.Apply(coverSpace, dst, c.len));
        newPos = c.newPos + c.len;
        coverSpace += c.len;
    }
    const size_t tail = newData.size() - newPos;
    NOL_CORRUPT_IF(literals.size() - litPos != tail || !diffs.Finished());
    if (tail != 0) std::memcpy(newData.data() + newPos, literals.data() + litPos, tail);
    if (filtered) FilterX86Literals(newData.subspan(newPos, tail), newPos, false);
    return Status::kOk;
}

}  // namespace

Status DecodeCovers(uint8_t tag, std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                    std::span<uint8_t> newData) {
    CheckedReader reader(body);
    const bool filtered = tag == kTagFilteredLiterals;
    // The filtered form holds a payload of either plain tag.
    if (filtered) NOL_CORRUPT_IF(!reader.ReadByte(&tag));
    if (tag == kTagCovers) return DecodeBody(oldData, reader.Rest(), nullptr, filtered, newData);
    NOL_CORRUPT_IF(tag != kTagCoversWithReferences);
    ReferenceModel model;
    uint64_t kinds = 0, beyond = 0;
    NOL_CORRUPT_IF(!reader.ReadVarint(kAllReferenceKinds, &kinds) || kinds == 0);
    NOL_CORRUPT_IF(!reader.ReadVarint(UINT64_MAX, &beyond));
    model.kinds = static_cast<uint32_t>(kinds);
    model.beyondShift = UnZigZag(beyond);
    return DecodeBody(oldData, reader.Rest(), &model, filtered, newData);
}

}  // namespace nol::delta
