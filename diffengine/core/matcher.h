// Finders of exact matches of new data in the old data. The suffix index finds the longest
// match anywhere; the hash index is a fast sampled lookup that may miss short or rare matches.
#pragma once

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
    // Bytes of new data per segment that the covers are built in (at the same time): a matcher
    // that finds its way back quickly after a change affords short ones, which share the work
    // out more evenly.
    virtual size_t CoverSegment() const = 0;
};

// Suffix arrays of the old data in parts of kPartSize bytes, sorted at the same time on threads
// of their own (sorting parts is also what keeps a long exact repeat from slowing the sort
// down): 4 bytes per old byte, plus per part a Bloom filter of its 12-byte strings (one byte
// per old byte) that lets most hopeless searches skip the part. A search looks at the part of
// its hint first, then at the others outwards from it, and stops at a match of kLongEnough
// bytes: a long match nearby is what the covers want.
class SuffixIndex final : public Matcher {
  public:
    static constexpr size_t kFilterGram = 12;
    static constexpr size_t kPartSize = size_t{16} << 20;
    static constexpr size_t kLongEnough = 128;
    // Find then only reports matches of at least kFilterGram bytes.
    Status Build(std::span<const uint8_t> oldData, ProgressMeter *meter);
    Match Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const override;
    size_t CoverSegment() const override { return size_t{1} << 20; }
    void Release();

  private:
    struct Part {
        size_t base = 0;  // old positions [base, base + size)
        size_t size = 0;
        HugeBuffer<int32_t> sa;        // positions relative to base; the first `size` are used
        std::vector<uint32_t> bucket;  // first slot of each leading byte pair
        std::vector<uint64_t> filter;
        unsigned filterShift = 64;
    };
    void FindIn(const Part &part, const uint8_t *needle, size_t needleLen, size_t hint,
                Match *best) const;

    std::span<const uint8_t> old_;
    std::vector<Part> parts_;
};

// Sampled hashes of the old data, 1.5 to 2.5 bytes of tables per old byte:
//  - 8-byte strings at every kStride-th position in small tables per 64 KiB block, probed
//    around the expected place, so that the nearby copy of a common string is found;
//  - 24-byte strings at every kGlobalStride-th position in one table over the whole old data
//    (first and last occurrence, one slot per one or two such strings), probed at the position and, while the match found could
//    still be beaten, every kAheadStep bytes further on, where a rarer string points at the
//    copy a long match starts from.
class HashIndex final : public Matcher {
  public:
    static constexpr size_t kStride = 8;
    static constexpr size_t kGlobalStride = 4;
    static constexpr size_t kGram = 8;
    static constexpr size_t kLongGram = 24;
    static constexpr size_t kAheadStep = 32;
    static constexpr unsigned kBlockBits = 16;
    Status Build(std::span<const uint8_t> oldData, ProgressMeter *meter);
    Match Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const override;
    // Common strings near a wrong place can keep it from finding its way for megabytes.
    size_t CoverSegment() const override { return size_t{4} << 20; }

  private:
    static constexpr unsigned kLocalSlotBits = kBlockBits - 2;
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
