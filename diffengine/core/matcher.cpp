#include "diffengine/core/matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "diffengine/core/parallel.h"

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

namespace {

// Bloom filter words: three bits of one 64-bit word per 12-byte string.
bool FilterHas(const std::vector<uint64_t> &filter, unsigned shift, uint64_t h) {
    const uint64_t word = filter[h >> shift];
    const uint64_t bits =
        uint64_t{1} << (h & 63) | uint64_t{1} << (h >> 6 & 63) | uint64_t{1} << (h >> 12 & 63);
    return (word & bits) == bits;
}

void FilterAdd(std::vector<uint64_t> *filter, unsigned shift, uint64_t h) {
    (*filter)[h >> shift] |=
        uint64_t{1} << (h & 63) | uint64_t{1} << (h >> 6 & 63) | uint64_t{1} << (h >> 12 & 63);
}

}  // namespace

Status SuffixIndex::Build(std::span<const uint8_t> oldData, ProgressMeter *meter) {
    old_ = oldData;
    parts_.clear();
    if (oldData.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Status::kOutOfMemory;
    }
    if (!meter->Step(0, 1)) return Status::kCancelled;
    const size_t count = oldData.empty() ? 0 : (oldData.size() + kPartSize - 1) / kPartSize;
    parts_.resize(count);
    for (size_t k = 0; k < count; ++k) {
        parts_[k].base = k * kPartSize;
        parts_[k].size = std::min(kPartSize, oldData.size() - parts_[k].base);
    }
    std::atomic<uint64_t> done{0};
    // Tasks 0 .. count-1 sort the parts, the others make their buckets and filters meanwhile.
    auto build = [&](size_t task, const std::atomic<bool> &) {
        Part &part = parts_[task % count];
        if (task < count) {
            // Each part sorts its suffixes with what follows them up to the search limit, so
            // that they are in the order of the whole old data as far as any search looks.
            const size_t extended = std::min(part.size + kSearchLimit, oldData.size() - part.base);
            part.sa.Allocate(extended);
            if (divsufsort(oldData.data() + part.base, part.sa.data(),
                           static_cast<saidx_t>(extended)) != 0) {
                throw std::bad_alloc();
            }
            size_t kept = 0;
            for (size_t i = 0; i < extended; ++i) {
                if (static_cast<size_t>(part.sa[i]) < part.size) part.sa[kept++] = part.sa[i];
            }
            done += part.size;
            return;
        }
        part.bucket.assign(65537, 0);
        for (size_t i = 0; i < part.size; ++i) {
            const size_t at = part.base + i;
            ++part.bucket[(oldData[at] << 8 | (at + 1 < oldData.size() ? oldData[at + 1] : 0)) + 1];
        }
        for (size_t b = 1; b < part.bucket.size(); ++b) part.bucket[b] += part.bucket[b - 1];
        // Eight filter bits per old byte keep false positives near four in a hundred.
        const size_t words = std::bit_ceil(std::max<size_t>(part.size / 8, 8));
        part.filterShift = 64 - static_cast<unsigned>(std::countr_zero(words));
        part.filter.assign(words, 0);
        // The strings that the part's suffixes begin with, and those inside them as far as a
        // search looks, so that a search can ask for the string a longer match would hold.
        const size_t room = oldData.size() - part.base;
        const size_t grams =
            std::min(part.size + kSearchLimit, room >= kFilterGram ? room - kFilterGram + 1 : 0);
        for (size_t i = 0; i < grams; ++i) {
            FilterAdd(&part.filter, part.filterShift, FilterHash(oldData.data() + part.base + i));
        }
    };
    if (!RunTasks(
            2 * count, build, [&] { return meter->Step(done.load(), oldData.size() + 1); },
            WorkerCount())) {
        return Status::kCancelled;
    }
    return meter->Step(1, 1) ? Status::kOk : Status::kCancelled;
}

void SuffixIndex::Release() {
    parts_.clear();
    parts_.shrink_to_fit();
}

void SuffixIndex::FindIn(const Part &part, const uint8_t *needle, size_t needleLen, size_t hint,
                         Match *best) const {
    const int32_t *sa = part.sa.data();
    const uint8_t *base = old_.data() + part.base;
    const size_t room = old_.size() - part.base;  // bytes from the part's start to the end
    auto lcpAt = [&](size_t idx, size_t from) {
        size_t s = static_cast<size_t>(sa[idx]);
        size_t limit = std::min(needleLen, room - s);
        return from + CommonPrefix(needle + from, base + s + from, limit - from);
    };
    // Suffixes that share the first two bytes are one contiguous range of the array. The
    // one-byte suffix at the very end sorts before its pair range and is never worth finding.
    const unsigned pair = needle[0] << 8 | needle[1];
    size_t first = part.bucket[pair], last = part.bucket[pair + 1];
    first += first < last && static_cast<size_t>(sa[first]) + 1 == room ? 1 : 0;
    if (first >= last) return;
    // Binary search for the needle keeping the common prefix with both bounds, so each probe
    // starts comparing where both bounds already agree.
    size_t lo = first, hi = last - 1;
    size_t lcpLo = lcpAt(lo, 2), lcpHi = lcpAt(hi, 2);
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        size_t common = std::min(lcpLo, lcpHi);
        size_t l = lcpAt(mid, common);
        size_t s = static_cast<size_t>(sa[mid]);
        bool needleGreater = l < needleLen && (s + l == room || needle[l] > base[s + l]);
        if (needleGreater) {
            lo = mid;
            lcpLo = l;
        } else {
            hi = mid;
            lcpHi = l;
        }
    }
    size_t at = lcpLo >= lcpHi ? lo : hi;
    const size_t len = std::max(lcpLo, lcpHi);
    if (len < kFilterGram || len < best->len) return;
    size_t pos = part.base + static_cast<size_t>(sa[at]);
    // Neighbours with an equally long match are contiguous; take the one nearest the hint.
    const size_t scan = len >= 32 ? 2 : 8;
    for (int dir : {-1, 1}) {
        size_t idx = at;
        for (size_t k = 0; k < scan; ++k) {
            if (dir < 0 ? idx <= first : idx + 1 >= last) break;
            idx = dir < 0 ? idx - 1 : idx + 1;
            size_t s = static_cast<size_t>(sa[idx]);
            if (s + len > room || CommonPrefix(needle, base + s, len) < len) break;
            if (Distance(part.base + s, hint) < Distance(pos, hint)) pos = part.base + s;
        }
    }
    if (len > best->len || Distance(pos, hint) < Distance(best->oldPos, hint)) {
        *best = {pos, len};
    }
}

Match SuffixIndex::Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const {
    Match best;
    if (parts_.empty() || pos >= newData.size()) return best;
    const uint8_t *needle = newData.data() + pos;
    const size_t needleLen = std::min(newData.size() - pos, kSearchLimit);
    if (needleLen < kFilterGram) return best;
    const uint64_t h = FilterHash(needle);
    // The part around the hint first, then the others outwards from it; a long match near the
    // hint is what the covers want, and one elsewhere seldom beats it by much.
    const size_t home = std::min(hint / kPartSize, parts_.size() - 1);
    for (size_t d = 0; d < parts_.size(); ++d) {
        for (int side = 0; side < 2; ++side) {
            if (side == 1 && (d == 0 || d > home)) continue;
            const size_t k = side == 0 ? home + d : home - d;
            if (k >= parts_.size()) continue;
            const Part &part = parts_[k];
            if (!FilterHas(part.filter, part.filterShift, h)) continue;
            // Beyond the first part searched only a longer match counts, and one holds the
            // 12 bytes that end one byte after the best match so far.
            if (k != home && best.len >= kFilterGram && best.len < needleLen &&
                !FilterHas(part.filter, part.filterShift,
                           FilterHash(needle + best.len + 1 - kFilterGram))) {
                continue;
            }
            FindIn(part, needle, needleLen, hint, &best);
            if (best.len >= kLongEnough) return best;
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

namespace {

// Stores `value` into `slot` if it is below (or, with `larger`, above) what the slot holds; kNone
// is an empty slot. Several threads may store into one slot.
void StoreExtreme(uint32_t *slot, uint32_t value, bool larger) {
    std::atomic_ref<uint32_t> ref(*slot);
    uint32_t cur = ref.load(std::memory_order_relaxed);
    while ((cur == kNone || (larger ? value > cur : value < cur)) &&
           !ref.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

Status HashIndex::Build(std::span<const uint8_t> oldData, ProgressMeter *meter) {
    old_ = oldData;
    if (oldData.size() >= std::numeric_limits<uint32_t>::max()) return Status::kOutOfMemory;
    size_t slots = std::bit_ceil(std::max<size_t>(oldData.size() / (2 * kGlobalStride), 1024));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    table_.Allocate(2 * slots);
    size_t blocks = (oldData.size() >> kBlockBits) + 1;
    local_.Allocate(blocks << kLocalSlotBits);
    // Whole blocks per task, so that each local table is written by one task only.
    constexpr size_t kTaskBlocks = 64;
    const size_t tasks = (blocks + kTaskBlocks - 1) / kTaskBlocks;
    std::atomic<uint64_t> done{0};
    auto fill = [&](size_t t, const std::atomic<bool> &) {
        const size_t from = table_.size() * t / tasks, to = table_.size() * (t + 1) / tasks;
        std::fill(table_.data() + from, table_.data() + to, kNone);
        const size_t b0 = t * kTaskBlocks, b1 = std::min(blocks, b0 + kTaskBlocks);
        std::fill(local_.data() + (b0 << kLocalSlotBits), local_.data() + (b1 << kLocalSlotBits),
                  uint16_t{0xFFFF});
    };
    auto poll = [&] { return meter->Step(done.load(), oldData.size() + 1); };
    if (!RunTasks(tasks, fill, poll, WorkerCount())) return Status::kCancelled;
    if (oldData.size() < kGram) return Status::kOk;
    const size_t last = oldData.size() - kGram;
    auto index = [&](size_t t, const std::atomic<bool> &stop) {
        const size_t lo = (t * kTaskBlocks) << kBlockBits;
        const size_t hi = std::min(last + 1, ((t + 1) * kTaskBlocks) << kBlockBits);
        if (lo >= hi) return;
        // Walking each block backwards leaves its first occurrence in each local slot.
        size_t p = hi - 1;
        p -= p % kGlobalStride;
        for (size_t n = 0;; p -= kGlobalStride, ++n) {
            if (p + kLongGram <= oldData.size()) {
                uint32_t *entry = &table_[2 * (LongGramHash(oldData.data() + p) >> shift_)];
                StoreExtreme(&entry[0], static_cast<uint32_t>(p), false);
                StoreExtreme(&entry[1], static_cast<uint32_t>(p), true);
            }
            if (p % kStride == 0) {
                uint64_t h = GramHash(oldData.data() + p);
                size_t block = p >> kBlockBits;
                local_[(block << kLocalSlotBits) + (h >> (64 - kLocalSlotBits))] =
                    static_cast<uint16_t>(p & ((size_t{1} << kBlockBits) - 1));
            }
            if ((n & 0xFFFF) == 0xFFFF && stop) return;
            if (p < lo + kGlobalStride) break;
        }
        done += hi - lo;
    };
    return RunTasks(tasks, index, poll, WorkerCount()) ? Status::kOk : Status::kCancelled;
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
