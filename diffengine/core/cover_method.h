// Method "covers": the new data as covers of the old data (with byte-wise differences) and
// literals, in four separately packed streams. Decoding is mostly memcpy from the old data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "diffengine/core/cover_builder.h"
#include "diffengine/core/delta.h"
#include "diffengine/core/memory_gate.h"
#include "diffengine/core/stream_codec.h"

namespace nol::delta {

// The method's payload tags: plain covers, and covers over which the x86-64 references are
// predicted (reference_model.h).
inline constexpr uint8_t kTagCovers = 2;
inline constexpr uint8_t kTagCoversWithReferences = 3;
// Either of them, over x86 code: its literals' calls and jumps filtered (literal_filter.h).
inline constexpr uint8_t kTagFilteredLiterals = 6;

struct CoverEncoding {
    PackEffort effort = PackEffort::kStrong;
    size_t diffMergeGap = 2;  // zero differences shorter than this stay inside a run
    bool references = true;   // predict x86-64 references where that pays
};

enum class CoverResult { kOk, kCancelled, kTooLarge };

// Called with the packing work done so far; false cancels.
using PackProgress = std::function<bool(uint64_t done, uint64_t total)>;

// Appends the method's payload (its tag, then its body) to `out`. kTooLarge when a stream would
// exceed the format's bounds. Its tries run at the same time as far as `memory` allows (one always
// runs).
CoverResult EncodeCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                         const std::vector<Cover> &covers, const CoverEncoding &encoding,
                         const PackProgress &progress, std::vector<uint8_t> *out,
                         uint64_t memory = 0);

// One stream of a candidate that the strong stage's second round may pack further: its size
// after the first round, and the size of the same stream of the candidate packed first (the
// leader) before and after its second round.
struct StreamGain {
    uint64_t size = 0;
    uint64_t leaderBefore = 1, leaderAfter = 1;
};

// Whether a candidate whose streams sum to `total` bytes after the first round, `raw` bytes of
// them unpacked in `streams`, is left out of the second round: when it stays above `best`, the
// smallest candidate's sum, by more than a share of the gains it would make at the rates the
// leader's streams made them (see kGainSlackDen in cover_method.cpp).
bool FallsBehind(uint64_t total, uint64_t raw, std::span<const StreamGain> streams, uint64_t best);

// The packing of candidate sets of covers in two steps, so that candidates built at different
// times (the fast matcher's while the thorough one searches) share the choice of which of them
// the strong stage's second round packs. All candidates are of the same inputs and encoding.
class CoverPacking {
  public:
    // Memory is taken from `gate`, which must outlive the packing.
    CoverPacking(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                 const CoverEncoding &encoding, MemoryGate *gate);
    ~CoverPacking();
    CoverPacking(CoverPacking &&) noexcept;
    CoverPacking &operator=(CoverPacking &&) = delete;
    CoverPacking(const CoverPacking &) = delete;
    CoverPacking &operator=(const CoverPacking &) = delete;

    // Adds candidates (they must stay alive until Finish) after those added before, and makes
    // the first round of their packing on up to `workers` threads. kCancelled when stopped.
    CoverResult PackFirst(const std::vector<const std::vector<Cover> *> &candidates,
                          const PackProgress &progress, size_t workers = SIZE_MAX);

    // The second round over every candidate, then the payload of the smallest appended to
    // `out`, its index in *chosen (the first on a tie); *allFit as EncodeSmallestCovers;
    // `sizes`, when given, gets every candidate's payload size (SIZE_MAX where it did not fit).
    CoverResult Finish(const PackProgress &progress, size_t workers, size_t *chosen, bool *allFit,
                       std::vector<uint8_t> *out, std::vector<size_t> *sizes);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Packs each candidate set of covers and appends the payload of the smallest to `out`, its index
// in *chosen (the first on a tie). All tries of all streams run at the same time on up to
// `workers` threads, as many as `gate` lets through besides the candidates' streams (one
// always runs). *allFit is false when some candidate exceeded the format's bounds; kTooLarge
// when none fits them.
CoverResult EncodeSmallestCovers(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                 const std::vector<const std::vector<Cover> *> &candidates,
                                 const CoverEncoding &encoding, const PackProgress &progress,
                                 size_t *chosen, bool *allFit, std::vector<uint8_t> *out,
                                 MemoryGate *gate, size_t workers = SIZE_MAX);

// Decodes the payload body that follows `tag`, one of the method's tags.
Status DecodeCovers(uint8_t tag, std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                    std::span<uint8_t> newData);

}  // namespace nol::delta
