#include "diffengine/core/matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "diffengine/core/memory_gate.h"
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

// The searches read tables and old data at scattered places; asking for several at once lets
// the memory fetch them side by side instead of one after another.
inline void Prefetch(const void *p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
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
uint64_t FilterBits(uint64_t h) {
    return uint64_t{1} << (h & 63) | uint64_t{1} << (h >> 6 & 63) | uint64_t{1} << (h >> 12 & 63);
}

bool FilterHas(uint64_t word, uint64_t h) {
    const uint64_t bits = FilterBits(h);
    return (word & bits) == bits;
}

// Strings whose filter words are fetched ahead while a part's filter is set.
constexpr size_t kFilterAhead = 32;

// Per part, the first entry of each leading byte pair, and one past the last.
constexpr size_t kBuckets = 65537;

// Shapes from densest to sparsest; each part fits the 3-byte entries. Parts stay large: a
// search that finds no long match looks into every part. Each part sorts on a thread of its
// own, so smaller parts sort sooner: the dense shapes in parts of 8 MiB (a 20 MB file sorts
// on three threads instead of two, 1.8 x sooner, its payload no larger), the sparse ones in
// parts of 4 MiB (on the 109 MB rule set at every 4th position, twice as many parts sorted at
// once in the memory left than in parts of 8 MiB), and every 3rd position in parts of 6 MiB, a
// multiple of its step. Parts of 4 MiB in the dense shapes, or of 2 MiB in the sparse ones,
// cost more than they save (payloads up to 2 % larger, more searching).
constexpr SuffixShape kShapes[] = {
    {size_t{8} << 20, 1}, {size_t{8} << 20, 2}, {size_t{6} << 20, 3},
    {size_t{4} << 20, 4}, {size_t{4} << 20, 8}, {size_t{4} << 20, 16},
};

size_t EntriesOf(size_t partSize, size_t step) {
    return (partSize + step - 1) / step;
}

// Filter words of a part with `entries` entries: eight bits per entry (fewer let so many
// hopeless searches through that the covers take twice as long), a power of two.
size_t FilterWords(size_t entries) {
    return std::bit_ceil(std::max<size_t>(entries / 8, 8));
}

}  // namespace

uint64_t SuffixShape::IndexMemory(size_t oldSize) const {
    uint64_t total = 0;
    const size_t words = FilterWords(EntriesOf(std::min(partSize, oldSize), step));
    for (size_t base = 0; base < oldSize; base += partSize) {
        const size_t entries = EntriesOf(std::min(partSize, oldSize - base), step);
        total += 3 * uint64_t{entries} + 8 * uint64_t{words} + 4 * uint64_t{kBuckets};
    }
    return total;
}

uint64_t SuffixShape::SortMemory(size_t oldSize) const {
    return 4 * uint64_t{std::min(partSize + kSearchLimit, oldSize)};
}

SuffixShape SuffixShape::Fitting(size_t oldSize, uint64_t memory) {
    for (const SuffixShape &shape : kShapes) {
        if (shape.IndexMemory(oldSize) + shape.SortMemory(oldSize) <= memory) return shape;
    }
    return kShapes[std::size(kShapes) - 1];
}

Status SuffixIndex::Build(std::span<const uint8_t> oldData, const SuffixShape &shape,
                          uint64_t memory, ProgressMeter *meter) {
    old_ = oldData;
    shape_ = shape;
    parts_.clear();
    if (oldData.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        shape.partSize > (size_t{1} << 24) || shape.step == 0 || shape.partSize % shape.step != 0) {
        return Status::kOutOfMemory;
    }
    if (!meter->Step(0, 1)) return Status::kCancelled;
    const size_t count = shape.Parts(oldData.size());
    parts_.resize(count);
    for (size_t k = 0; k < count; ++k) {
        parts_[k].base = k * shape.partSize;
        parts_[k].size = std::min(shape.partSize, oldData.size() - parts_[k].base);
        parts_[k].count = EntriesOf(parts_[k].size, shape.step);
    }
    // Every part's filter has the first part's size, so that they interleave.
    const size_t words = count == 0 ? 0 : FilterWords(parts_[0].count);
    filterShift_ = 64 - static_cast<unsigned>(std::countr_zero(std::max<size_t>(words, 1)));
    filters_.assign(words * count, 0);
    // Buckets and filters first on every thread; then the sorts, as many at once as fit beside
    // the filters and the entries of the parts sorted so far (a sorter takes four bytes per byte
    // of its part, the entries it leaves three per indexed position). One always runs.
    std::atomic<uint64_t> done{0};
    auto poll = [&] { return meter->Step(done.load(), 2 * oldData.size() + 1); };
    auto filter = [&](size_t k, const std::atomic<bool> &) {
        FilterPart(k);
        done += parts_[k].size;
    };
    const uint64_t shared = 8 * uint64_t{filters_.size()} + 4 * uint64_t{kBuckets} * count;
    MemoryGate gate(memory > shared ? memory - shared : 0);
    auto sort = [&](size_t k, const std::atomic<bool> &stop) {
        const uint64_t entries = 3 * uint64_t{parts_[k].count};
        const uint64_t need = shape.SortMemory(oldData.size());
        if (!gate.Take(need, stop)) return;
        SortPart(&parts_[k]);
        gate.Hold(entries);
        gate.Give(need);
        done += parts_[k].size;
    };
    if (!RunTasks(count, filter, poll, WorkerCount()) ||
        !RunTasks(count, sort, poll, WorkerCount())) {
        return Status::kCancelled;
    }
    return meter->Step(1, 1) ? Status::kOk : Status::kCancelled;
}

void SuffixIndex::SortPart(Part *part) const {
    // Each part sorts its suffixes with what follows them up to the search limit, so that they
    // are in the order of the whole old data as far as any search looks.
    const size_t extended = std::min(part->size + kSearchLimit, old_.size() - part->base);
    // The 3-byte entries are written over the suffix array they come from, which is read ahead
    // of them (entry j ends before suffix j + 1 starts), and the rest is given back: the part
    // never holds both at once.
    HugeBuffer<uint8_t> block;
    block.Allocate(sizeof(int32_t) * extended);
    auto *sa = reinterpret_cast<int32_t *>(block.data());
    if (divsufsort(old_.data() + part->base, sa, static_cast<saidx_t>(extended)) != 0) {
        throw std::bad_alloc();
    }
    uint8_t *out = block.data();
    for (size_t i = 0; i < extended; ++i) {
        const auto v = static_cast<size_t>(sa[i]);
        if (v >= part->size || v % shape_.step != 0) continue;
        out[0] = static_cast<uint8_t>(v);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v >> 16);
        out += 3;
    }
    block.Shrink(3 * part->count);
    part->entries = std::move(block);
}

void SuffixIndex::FilterPart(size_t k) {
    Part *part = &parts_[k];
    const size_t step = shape_.step;
    part->bucket.assign(kBuckets, 0);
    for (size_t i = 0; i < part->size; i += step) {
        const size_t at = part->base + i;
        ++part->bucket[(old_[at] << 8 | (at + 1 < old_.size() ? old_[at + 1] : 0)) + 1];
    }
    for (size_t b = 1; b < part->bucket.size(); ++b) part->bucket[b] += part->bucket[b - 1];
    // The strings that the part's suffixes begin with, and those at indexed positions inside
    // them as far as a search looks, so that a search can ask for a string a longer match holds.
    // Parts fill their own words only: no two tasks write one word.
    const size_t room = old_.size() - part->base;
    const size_t grams =
        std::min(part->size + kSearchLimit, room >= kFilterGram ? room - kFilterGram + 1 : 0);
    // The filters are far larger than the caches: the words of the strings kFilterAhead
    // positions on are fetched while this one is set.
    const size_t stride = parts_.size();
    const uint8_t *from = old_.data() + part->base;
    auto wordOf = [&](uint64_t h) { return &filters_[(h >> filterShift_) * stride + k]; };
    uint64_t ahead[kFilterAhead];
    for (size_t j = 0; j < kFilterAhead && j * step < grams; ++j) {
        ahead[j] = FilterHash(from + j * step);
        Prefetch(wordOf(ahead[j]));
    }
    for (size_t i = 0, j = 0; i < grams; i += step, j = (j + 1) % kFilterAhead) {
        const uint64_t h = ahead[j];
        if (i + kFilterAhead * step < grams) {
            ahead[j] = FilterHash(from + i + kFilterAhead * step);
            Prefetch(wordOf(ahead[j]));
        }
        *wordOf(h) |= FilterBits(h);
    }
}

void SuffixIndex::Release() {
    parts_.clear();
    parts_.shrink_to_fit();
    filters_.clear();
    filters_.shrink_to_fit();
}

void SuffixIndex::FindIn(const Part &part, const uint8_t *needle, size_t needleLen, size_t hint,
                         Match *best) const {
    const uint8_t *base = old_.data() + part.base;
    const size_t room = old_.size() - part.base;  // bytes from the part's start to the end
    auto lcpAt = [&](size_t idx, size_t from) {
        size_t s = part.At(idx);
        size_t limit = std::min(needleLen, room - s);
        return from + CommonPrefix(needle + from, base + s + from, limit - from);
    };
    // Suffixes that share the first two bytes are one contiguous range of the array. The
    // one-byte suffix at the very end sorts before its pair range and is never worth finding.
    const unsigned pair = needle[0] << 8 | needle[1];
    size_t first = part.bucket[pair], last = part.bucket[pair + 1];
    first += first < last && part.At(first) + 1 == room ? 1 : 0;
    if (first >= last) return;
    // Binary search for the needle keeping the common prefix with both bounds, so each probe
    // starts comparing where both bounds already agree.
    size_t lo = first, hi = last - 1;
    size_t lcpLo = lcpAt(lo, 2), lcpHi = lcpAt(hi, 2);
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        size_t common = std::min(lcpLo, lcpHi);
        // Whichever way this probe goes, the next one is at `a` or `b`: their entries were
        // asked for by the probe before, so the suffixes they point at can be asked for now,
        // and the entries of the probe after them.
        const size_t a = lo + (mid - lo) / 2, b = mid + (hi - mid) / 2;
        if (room > common) {
            Prefetch(base + std::min(part.At(a) + common, room - 1));
            Prefetch(base + std::min(part.At(b) + common, room - 1));
        }
        for (size_t next :
             {lo + (a - lo) / 2, a + (mid - a) / 2, mid + (b - mid) / 2, b + (hi - b) / 2}) {
            Prefetch(part.entries.data() + 3 * next);
        }
        size_t l = lcpAt(mid, common);
        size_t s = part.At(mid);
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
    size_t pos = part.base + part.At(at);
    // Neighbours with an equally long match are contiguous; take the one nearest the hint.
    const size_t scan = len >= 32 ? 2 : 8;
    for (int dir : {-1, 1}) {
        size_t idx = at;
        for (size_t k = 0; k < scan; ++k) {
            if (dir < 0 ? idx <= first : idx + 1 >= last) break;
            idx = dir < 0 ? idx - 1 : idx + 1;
            size_t s = part.At(idx);
            if (s + len > room || CommonPrefix(needle, base + s, len) < len) break;
            if (Distance(part.base + s, hint) < Distance(pos, hint)) pos = part.base + s;
        }
    }
    if (len > best->len || Distance(pos, hint) < Distance(best->oldPos, hint)) {
        *best = {pos, len};
    }
}

void SuffixIndex::Expect(std::span<const uint8_t> newData, size_t pos, size_t hint) const {
    if (parts_.empty() || pos + kFilterGram > newData.size()) return;
    const uint8_t *needle = newData.data() + pos;
    // The row holds a word per part: with many parts, several cache lines.
    const uint64_t *row = FilterRow(FilterHash(needle));
    for (size_t w = 0; w < parts_.size(); w += 8) Prefetch(row + w);
    Prefetch(row + parts_.size() - 1);
    Prefetch(&parts_[HomeOf(hint)].bucket[needle[0] << 8 | needle[1]]);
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
    const size_t home = HomeOf(hint);
    const uint64_t *row = FilterRow(h);
    // The row of the string a longer match holds, for the length it was taken for.
    const uint64_t *longerRow = nullptr;
    size_t longerFor = 0;
    uint64_t longerHash = 0;
    for (size_t d = 0; d < parts_.size(); ++d) {
        for (int side = 0; side < 2; ++side) {
            if (side == 1 && (d == 0 || d > home)) continue;
            const size_t k = side == 0 ? home + d : home - d;
            if (k >= parts_.size()) continue;
            const Part &part = parts_[k];
            if (!FilterHas(row[k], h)) continue;
            // Beyond the first part searched only a longer match counts, and one holds the
            // 12 bytes at an indexed offset that end by one byte after the best match so far.
            if (k != home && best.len >= kFilterGram && best.len < needleLen) {
                if (longerRow == nullptr || longerFor != best.len) {
                    longerFor = best.len;
                    const size_t at = (best.len + 1 - kFilterGram) / shape_.step * shape_.step;
                    longerHash = FilterHash(needle + at);
                    longerRow = FilterRow(longerHash);
                }
                if (!FilterHas(longerRow[k], longerHash)) continue;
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
        // The table is far larger than the caches: the entry a few strings on is fetched while
        // this one is stored.
        constexpr size_t kFetchBack = 16 * kGlobalStride;
        for (size_t n = 0;; p -= kGlobalStride, ++n) {
            if (p >= lo + kFetchBack) {
                Prefetch(&table_[2 * (LongGramHash(oldData.data() + p - kFetchBack) >> shift_)]);
            }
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
    const uint32_t *entries[kGlobalStride] = {};
    size_t count = 0;
    for (size_t k = ahead; k < ahead + kGlobalStride; ++k, ++count) {
        if (pos + k + kLongGram > newData.size()) break;
        entries[count] = &table_[2 * (LongGramHash(newData.data() + pos + k) >> shift_)];
        Prefetch(entries[count]);
    }
    for (size_t j = 0; j < count; ++j) {
        for (int e = 0; e < 2; ++e) {
            if (entries[j][e] != kNone && entries[j][e] >= ahead + j) {
                Prefetch(old_.data() +
                         std::min<size_t>(entries[j][e] - ahead - j, old_.size() - 1));
            }
        }
    }
    for (size_t j = 0; j < count; ++j) {
        const size_t k = ahead + j;
        const uint32_t *entry = entries[j];
        for (int e = 0; e < 2; ++e) {
            if (entry[e] == kNone || entry[e] < k || entry[e] - k == best->oldPos) continue;
            if (e == 1 && entry[1] == entry[0]) continue;
            Consider(newData, pos, hint, entry[e] - k, best);
        }
    }
}

HashIndex::Probe HashIndex::ProbeAt(std::span<const uint8_t> newData, size_t pos,
                                    size_t hint) const {
    const size_t hintBlock = std::min(hint, old_.size() - 1) >> kBlockBits;
    Probe probe{GramHash(newData.data() + pos) >> (64 - kLocalSlotBits),
                hintBlock == 0 ? 0 : hintBlock - 1,
                std::min(hintBlock + 2, local_.size() >> kLocalSlotBits), nullptr};
    if (pos + kLongGram <= newData.size()) {
        probe.entry = &table_[2 * (LongGramHash(newData.data() + pos) >> shift_)];
    }
    return probe;
}

void HashIndex::Fetch(const Probe &probe) const {
    if (probe.entry) Prefetch(probe.entry);
    for (size_t b = probe.firstBlock; b < probe.endBlock; ++b) {
        Prefetch(&local_[(b << kLocalSlotBits) + probe.slot]);
    }
}

size_t HashIndex::Candidates(const Probe &probe, size_t *cands) const {
    size_t n = 0;
    for (size_t b = probe.firstBlock; b < probe.endBlock; ++b) {
        const uint16_t off = local_[(b << kLocalSlotBits) + probe.slot];
        if (off != 0xFFFF) cands[n++] = (b << kBlockBits) + off;
    }
    if (probe.entry) {
        for (int e = 0; e < 2; ++e) {
            if (probe.entry[e] != kNone) cands[n++] = probe.entry[e];
        }
    }
    return n;
}

void HashIndex::FetchOld(const size_t *cands, size_t n) const {
    for (size_t j = 0; j < n; ++j) {
        if (cands[j] < old_.size()) Prefetch(old_.data() + cands[j]);
    }
}

void HashIndex::Expect(std::span<const uint8_t> newData, size_t pos, size_t hint) const {
    // Two steps, each a caller's step apart: the tables of the search that far beyond `pos`
    // are fetched; those of the search at `pos`, fetched a step before, are read, and the old
    // bytes they point at fetched.
    if (old_.size() < kGram) return;
    const size_t further = pos + kExpectStep;
    if (further + kLongGram <= newData.size()) {
        Fetch(ProbeAt(newData, further, hint));
        // The first look further on reads the long strings kAheadStep bytes on.
        if (further + kAheadStep + kLongGram <= newData.size()) {
            Prefetch(&table_[2 * (LongGramHash(newData.data() + further + kAheadStep) >> shift_)]);
        }
    }
    if (pos + kLongGram > newData.size()) return;
    size_t cands[5];
    const size_t n = Candidates(ProbeAt(newData, pos, hint), cands);
    FetchOld(cands, n);
}

Match HashIndex::Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const {
    Match best;
    if (pos + kGram > newData.size() || old_.size() < kGram) return best;
    const Probe probe = ProbeAt(newData, pos, hint);
    Fetch(probe);
    size_t cands[5];
    const size_t n = Candidates(probe, cands);
    FetchOld(cands, n);
    for (size_t j = 0; j < n; ++j) Consider(newData, pos, hint, cands[j], &best);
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
