// Finders of exact matches of new data in the old data. The suffix index finds the longest
// match anywhere; the hash index is a fast sampled lookup that may miss short or rare matches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"
#include "diffengine/core/huge_buffer.h"
#include "diffengine/core/progress_meter.h"

namespace nol::delta {

struct Match {
    size_t oldPos = 0;
    size_t len = 0;
};

// Length of the common prefix of a and b, at most `limit`.
size_t CommonPrefix(const uint8_t *a, const uint8_t *b, size_t limit);

class Matcher {
  public:
    virtual ~Matcher() = default;
    // A match for the bytes of newData from `pos`; among equally long ones, the one nearest to
    // `hint` in the old data. len 0 when there is none.
    virtual Match Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const = 0;
    // Told that Find(newData, pos, hint) is likely to come soon: a matcher whose tables are
    // far larger than the caches may start fetching what that search reads first.
    virtual void Expect(std::span<const uint8_t> newData, size_t pos, size_t hint) const {
        (void)newData;
        (void)pos;
        (void)hint;
    }
    // Bytes of new data per segment that the covers are built in (at the same time): a matcher
    // that finds its way back quickly after a change affords short ones, which share the work
    // out more evenly.
    virtual size_t CoverSegment() const = 0;
};

// How the thorough matcher's index is laid out: suffix arrays of the old data in parts of
// `partSize` bytes, holding the suffixes of every `step`-th old position, each entry 3 bytes.
// Sparser shapes take less memory and find slightly less; the shape depends on the sizes of the
// inputs only, never on the machine, so every machine builds the same payload.
struct SuffixShape {
    size_t partSize = size_t{16} << 20;
    size_t step = 1;

    // Parts the old data falls into.
    size_t Parts(size_t oldSize) const { return (oldSize + partSize - 1) / partSize; }
    // Memory of the index once built: entries and filters, about 4 / step bytes per old byte.
    uint64_t IndexMemory(size_t oldSize) const;
    // Memory each part takes on top while it sorts (the sorter wants 4 bytes per byte).
    uint64_t SortMemory(size_t oldSize) const;
    // The densest shape whose index, with one part sorting beside it, fits in `memory` bytes
    // (the sparsest when none does). The build sorts as many parts at once as fit, one at least:
    // a denser index is worth more than sorting sooner (on the rule set, 109 MB, every 3rd
    // position instead of every 4th gives a payload 0.7 % smaller, every 2nd 1.2 %).
    static SuffixShape Fitting(size_t oldSize, uint64_t memory);
};

// Suffix arrays of the old data in parts, sorted at the same time on threads of their own
// (sorting parts is also what keeps a long exact repeat from slowing the sort down), plus per
// part a Bloom filter of the 12-byte strings at its indexed positions (8 bits per entry) that
// lets most hopeless searches skip the part; the filters are interleaved, so that one search
// asks all parts at the cost of one or two cache misses. A search looks at the part of its hint
// first, then at the others outwards from it, and stops at a match of kLongEnough bytes: a long
// match nearby is what the covers want. With a step above 1 a match is found from an indexed
// position; the cover builder, which searches at every position and reaches back along the
// diagonal, finds its start.
class SuffixIndex final : public Matcher {
  public:
    static constexpr size_t kFilterGram = 12;
    // A match this long ends the search: a long one near the expected place is what the covers
    // want (512 rather than 128 bytes: a few more parts searched, payloads a little smaller).
    static constexpr size_t kLongEnough = 512;
    // Find then only reports matches of at least kFilterGram bytes. As many parts sort at the
    // same time as fit in `memory` bytes beside what the index holds already.
    Status Build(std::span<const uint8_t> oldData, const SuffixShape &shape, uint64_t memory,
                 ProgressMeter *meter);
    Match Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const override;
    void Expect(std::span<const uint8_t> newData, size_t pos, size_t hint) const override;
    size_t CoverSegment() const override { return size_t{1} << 20; }
    void Release();

  private:
    struct Part {
        size_t base = 0;  // old positions [base, base + size)
        size_t size = 0;
        size_t count = 0;              // entries
        HugeBuffer<uint8_t> entries;   // 3 bytes each: position relative to base, low first
        std::vector<uint32_t> bucket;  // first entry of each leading byte pair
        size_t At(size_t idx) const {
            const uint8_t *e = entries.data() + 3 * idx;
            return size_t{e[0]} | size_t{e[1]} << 8 | size_t{e[2]} << 16;
        }
    };
    void SortPart(Part *part) const;
    void FilterPart(size_t k);
    // The part holding the expected place, where a search looks first.
    size_t HomeOf(size_t hint) const { return std::min(hint / shape_.partSize, parts_.size() - 1); }
    // The filter words of all parts for hash `h`, side by side: one or two cache lines.
    const uint64_t *FilterRow(uint64_t h) const {
        return &filters_[(h >> filterShift_) * parts_.size()];
    }
    void FindIn(const Part &part, const uint8_t *needle, size_t needleLen, size_t hint,
                Match *best) const;

    std::span<const uint8_t> old_;
    SuffixShape shape_;
    std::vector<Part> parts_;
    std::vector<uint64_t> filters_;  // word w of part k at w * parts + k
    unsigned filterShift_ = 64;
};

// Sampled hashes of the old data, 1.5 to 2.5 bytes of tables per old byte:
//  - 8-byte strings at every kStride-th position in small tables per 64 KiB block, probed
//    around the expected place, so that the nearby copy of a common string is found;
//  - 24-byte strings at every kGlobalStride-th position in one table over the whole old data
//    (first and last occurrence, one slot per one or two such strings), probed at the position and,
//    while the match found could still be beaten, every kAheadStep bytes further on, where a rarer
//    string points at the copy a long match starts from.
class HashIndex final : public Matcher {
  public:
    static constexpr size_t kStride = 8;
    static constexpr size_t kGlobalStride = 4;
    static constexpr size_t kGram = 8;
    static constexpr size_t kLongGram = 24;
    static constexpr size_t kAheadStep = 32;
    static constexpr unsigned kBlockBits = 16;
    // Expect fetches the tables of a search this many bytes further on than the one it is told of.
    static constexpr size_t kExpectStep = 8;
    Status Build(std::span<const uint8_t> oldData, ProgressMeter *meter);
    Match Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const override;
    void Expect(std::span<const uint8_t> newData, size_t pos, size_t hint) const override;
    // Common strings near a wrong place can keep it from finding its way for megabytes.
    size_t CoverSegment() const override { return size_t{4} << 20; }

  private:
    static constexpr unsigned kLocalSlotBits = kBlockBits - 2;
    // Where a search at `pos` near `hint` looks first: one slot in the local tables of the
    // blocks [firstBlock, endBlock) around the hint, and the long string's entry (none when
    // fewer than kLongGram bytes are left). Needs kGram bytes at `pos`.
    struct Probe {
        size_t slot, firstBlock, endBlock;
        const uint32_t *entry;
    };
    Probe ProbeAt(std::span<const uint8_t> newData, size_t pos, size_t hint) const;
    void Fetch(const Probe &probe) const;
    // The old positions the probe names, at most 5, into `cands`; their count.
    size_t Candidates(const Probe &probe, size_t *cands) const;
    void FetchOld(const size_t *cands, size_t n) const;
    void Consider(std::span<const uint8_t> newData, size_t pos, size_t hint, size_t cand,
                  Match *best) const;
    void ConsiderAhead(std::span<const uint8_t> newData, size_t pos, size_t hint, size_t ahead,
                       Match *best) const;

    std::span<const uint8_t> old_;
    // First and last occurrence of each long string, side by side so one probe reads both.
    HugeBuffer<uint32_t> table_;
    HugeBuffer<uint16_t> local_;  // offset within its block, 0xFFFF when empty
    unsigned shift_ = 64;
};

}  // namespace nol::delta
