#include "diffengine/core/matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace nol::delta {
namespace {

// Longer matches are only ever extended along their diagonal; the search need not see more.
constexpr size_t kSearchLimit = size_t{1} << 16;

uint64_t Load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

size_t Distance(size_t a, size_t b) {
    return a > b ? a - b : b - a;
}

uint64_t Load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t FilterHash(const uint8_t *p) {
    return (Load64(p) * 0x9E3779B97F4A7C15ull) ^ ((Load32(p + 8) + 1) * 0xC2B2AE3D27D4EB4Full);
}

}  // namespace

size_t CommonPrefix(const uint8_t *a, const uint8_t *b, size_t limit) {
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x = Load64(a + n) ^ Load64(b + n);
        if (x != 0) return n + static_cast<size_t>(std::countr_zero(x) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

Status SuffixIndex::Build(std::span<const uint8_t> oldData, ProgressMeter *meter) {
    old_ = oldData;
    if (oldData.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Status::kOutOfMemory;
    }
    sa_.Allocate(oldData.size());
    if (!meter->Step(0, 1)) return Status::kCancelled;
    if (!oldData.empty() &&
        divsufsort(oldData.data(), sa_.data(), static_cast<saidx_t>(oldData.size())) != 0) {
        return Status::kOutOfMemory;
    }
    // Two filter bits per old byte keep false positives near four in ten.
    size_t bits = std::bit_ceil(std::max<size_t>(oldData.size() * 2, 512));
    filterShift_ = 64 - static_cast<unsigned>(std::countr_zero(bits));
    filter_.assign(bits / 64, 0);
    for (size_t i = 0; i + kFilterGram <= oldData.size(); ++i) {
        uint64_t h = FilterHash(oldData.data() + i) >> filterShift_;
        filter_[h >> 6] |= uint64_t{1} << (h & 63);
    }
    bucket_.assign(65537, 0);
    for (size_t i = 0; i + 1 < oldData.size(); ++i)
        ++bucket_[(oldData[i] << 8 | oldData[i + 1]) + 1];
    // The one-byte suffix at the end sorts first among those of its byte.
    if (!oldData.empty()) ++bucket_[(oldData.back() << 8) + 1];
    for (size_t b = 1; b < bucket_.size(); ++b) bucket_[b] += bucket_[b - 1];
    return meter->Step(1, 1) ? Status::kOk : Status::kCancelled;
}

void SuffixIndex::Release() {
    sa_.Reset();
    bucket_.clear();
    bucket_.shrink_to_fit();
    filter_.clear();
    filter_.shrink_to_fit();
}

Match SuffixIndex::Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const {
    Match best;
    if (sa_.empty() || pos >= newData.size()) return best;
    const uint8_t *needle = newData.data() + pos;
    const size_t needleLen = std::min(newData.size() - pos, kSearchLimit);
    auto lcpAt = [&](size_t idx, size_t from) {
        size_t s = static_cast<size_t>(sa_[idx]);
        size_t limit = std::min(needleLen, old_.size() - s);
        return from + CommonPrefix(needle + from, old_.data() + s + from, limit - from);
    };
    // Binary search for the needle keeping the common prefix with both bounds, so each probe
    // starts comparing where both bounds already agree.
    if (needleLen < kFilterGram) return best;
    uint64_t h = FilterHash(needle) >> filterShift_;
    if ((filter_[h >> 6] >> (h & 63) & 1) == 0) return best;
    // Suffixes that share the first two bytes are one contiguous range of the array. The
    // one-byte suffix at the very end sorts before its pair range and is never worth finding.
    const unsigned pair = needle[0] << 8 | needle[1];
    size_t first = bucket_[pair], last = bucket_[pair + 1];
    first += first < last && static_cast<size_t>(sa_[first]) + 1 == old_.size() ? 1 : 0;
    if (first >= last) return best;
    size_t lo = first, hi = last - 1;
    size_t lcpLo = lcpAt(lo, 2), lcpHi = lcpAt(hi, 2);
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        size_t common = std::min(lcpLo, lcpHi);
        size_t l = lcpAt(mid, common);
        size_t s = static_cast<size_t>(sa_[mid]);
        bool needleGreater = l < needleLen && (s + l == old_.size() || needle[l] > old_[s + l]);
        if (needleGreater) {
            lo = mid;
            lcpLo = l;
        } else {
            hi = mid;
            lcpHi = l;
        }
    }
    size_t at = lcpLo >= lcpHi ? lo : hi;
    best.len = std::max(lcpLo, lcpHi);
    best.oldPos = static_cast<size_t>(sa_[at]);
    if (best.len == 0) return best;
    // Neighbours with an equally long match are contiguous; take the one nearest the hint.
    const size_t scan = best.len >= 32 ? 2 : 8;
    for (int dir : {-1, 1}) {
        size_t idx = at;
        for (size_t k = 0; k < scan; ++k) {
            if (dir < 0 ? idx == 0 : idx + 1 >= sa_.size()) break;
            idx = dir < 0 ? idx - 1 : idx + 1;
            size_t s = static_cast<size_t>(sa_[idx]);
            if (s + best.len > old_.size() ||
                CommonPrefix(needle, old_.data() + s, best.len) < best.len) {
                break;
            }
            if (Distance(s, hint) < Distance(best.oldPos, hint)) best.oldPos = s;
        }
    }
    return best;
}

namespace {

// Long strings further on are tested up to kAheadMax bytes ahead, and no further than
// kAheadSlack past the end of the best match so far; from the second step on only for a match
// of at least kRetest bytes, and never for one of kTrusted bytes or more.
constexpr size_t kAheadMax = 512;
constexpr size_t kAheadSlack = 128;
constexpr size_t kRetest = 24;
constexpr size_t kTrusted = 1024;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

uint64_t GramHash(const uint8_t *p) {
    return Load64(p) * 0x9E3779B97F4A7C15ull;
}

// Long strings are rare, so their first occurrence is usually the right one.
uint64_t LongGramHash(const uint8_t *p) {
    return (Load64(p) * 0x9E3779B97F4A7C15ull) ^ (Load64(p + 8) * 0xC2B2AE3D27D4EB4Full) ^
           (Load64(p + 16) * 0x165667B19E3779F9ull);
}

}  // namespace

Status HashIndex::Build(std::span<const uint8_t> oldData, ProgressMeter *meter) {
    old_ = oldData;
    if (oldData.size() >= std::numeric_limits<uint32_t>::max()) return Status::kOutOfMemory;
    size_t slots = std::bit_ceil(std::max<size_t>(oldData.size() / kGlobalStride, 1024));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    table_.Allocate(2 * slots);
    std::fill(table_.data(), table_.data() + table_.size(), kNone);
    size_t blocks = (oldData.size() >> kBlockBits) + 1;
    local_.Allocate(blocks << kLocalSlotBits);
    std::fill(local_.data(), local_.data() + local_.size(), uint16_t{0xFFFF});
    if (oldData.size() < kGram) return Status::kOk;
    const size_t last = oldData.size() - kGram;
    // Walking backwards leaves the first occurrence in each table.
    size_t p = last - last % kGlobalStride;
    for (size_t done = 0;; p -= kGlobalStride, ++done) {
        if (p + kLongGram <= oldData.size()) {
            uint32_t *entry = &table_[2 * (LongGramHash(oldData.data() + p) >> shift_)];
            if (entry[1] == kNone) entry[1] = static_cast<uint32_t>(p);
            entry[0] = static_cast<uint32_t>(p);
        }
        if (p % kStride == 0) {
            uint64_t h = GramHash(oldData.data() + p);
            size_t block = p >> kBlockBits;
            local_[(block << kLocalSlotBits) + (h >> (64 - kLocalSlotBits))] =
                static_cast<uint16_t>(p & ((size_t{1} << kBlockBits) - 1));
        }
        if ((done & 0x3FFFF) == 0 && !meter->Step(last - p, last + 1)) return Status::kCancelled;
        if (p < kGlobalStride) break;
    }
    return Status::kOk;
}

void HashIndex::Consider(std::span<const uint8_t> newData, size_t pos, size_t hint, size_t cand,
                         Match *best) const {
    if (cand >= old_.size()) return;
    size_t limit = std::min(newData.size() - pos, old_.size() - cand);
    size_t len = CommonPrefix(newData.data() + pos, old_.data() + cand, limit);
    if (len < kGram) return;
    if (len > best->len ||
        (len == best->len && Distance(cand, hint) < Distance(best->oldPos, hint))) {
        *best = {cand, len};
    }
}

void HashIndex::ConsiderAhead(std::span<const uint8_t> newData, size_t pos, size_t hint,
                              size_t ahead, Match *best) const {
    // Long strings are sampled every kGlobalStride old bytes, so one of these lines up.
    for (size_t k = ahead; k < ahead + kGlobalStride; ++k) {
        if (pos + k + kLongGram > newData.size()) return;
        const uint32_t *entry = &table_[2 * (LongGramHash(newData.data() + pos + k) >> shift_)];
        for (int e = 0; e < 2; ++e) {
            if (entry[e] == kNone || entry[e] < k || entry[e] - k == best->oldPos) continue;
            if (e == 1 && entry[1] == entry[0]) continue;
            Consider(newData, pos, hint, entry[e] - k, best);
        }
    }
}

Match HashIndex::Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const {
    Match best;
    if (pos + kGram > newData.size() || old_.size() < kGram) return best;
    uint64_t h = GramHash(newData.data() + pos);
    size_t slot = h >> (64 - kLocalSlotBits);
    size_t hintBlock = std::min(hint, old_.size() - 1) >> kBlockBits;
    for (size_t b = hintBlock == 0 ? 0 : hintBlock - 1; b <= hintBlock + 1; ++b) {
        if (b >= local_.size() >> kLocalSlotBits) break;
        uint16_t off = local_[(b << kLocalSlotBits) + slot];
        if (off != 0xFFFF) Consider(newData, pos, hint, (b << kBlockBits) + off, &best);
    }
    if (pos + kLongGram <= newData.size()) {
        const uint32_t *entry = &table_[2 * (LongGramHash(newData.data() + pos) >> shift_)];
        for (int e = 0; e < 2; ++e) {
            if (entry[e] != kNone) Consider(newData, pos, hint, entry[e], &best);
        }
    }
    // A common string at `pos` may have many copies; one further on is rarer, and where it
    // is stored, the copy that also matches from `pos` is usually the long one. A match that
    // is already long is trusted; a middling one is tested further on while it could still be
    // beaten.
    for (size_t ahead = kAheadStep; ahead <= kAheadMax && best.len < kTrusted;
         ahead += kAheadStep) {
        if (best.len < (ahead == kAheadStep ? kGram : kRetest) || ahead >= best.len + kAheadSlack)
            break;
        ConsiderAhead(newData, pos, hint, ahead, &best);
    }
    return best;
}

}  // namespace nol::delta
