#include "diffengine/core/reference_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nol::delta {
namespace {

constexpr uint8_t kNoKind = 0xFF;

// One-byte opcodes whose ModRM byte may name a RIP-relative operand, by kind.
constexpr std::array<uint8_t, 256> MakeRipKinds() {
    std::array<uint8_t, 256> kinds{};
    kinds.fill(kNoKind);
    kinds[0x8D] = kRefLea;
    kinds[0x8B] = kRefLoad;
    kinds[0x89] = kRefStore;
    for (uint8_t op : {0x80, 0x81, 0x83}) kinds[op] = kRefImmediate;
    for (uint8_t op : {0xC6, 0xC7}) kinds[op] = kRefMoveImmediate;
    for (uint8_t op :
         {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x21, 0x23, 0x29,
          0x2B, 0x31, 0x33, 0x38, 0x39, 0x3A, 0x3B, 0x63, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8A}) {
        kinds[op] = kRefArithmetic;
    }
    for (uint8_t op : {0xC1, 0xD1, 0xF6, 0xF7, 0xFE, 0xFF}) kinds[op] = kRefUnary;
    return kinds;
}
constexpr std::array<uint8_t, 256> kRipKinds = MakeRipKinds();

// ModRM with mod 00 and r/m 101: a 32-bit displacement from the next instruction follows.
constexpr bool IsRipRelative(uint8_t modRm) {
    return (modRm & 0xC7) == 0x05;
}

// More opcodes than this are not compared one by one in the quick pass.
constexpr size_t kMostComparedOpcodes = 10;

}  // namespace

// What the first two bytes of an instruction say, for each pair, of the references of `kinds`:
// 0 for none, else the kind and the offset of the displacement (offset << 4 | kind); for `0F xx`
// with a RIP-relative ModRM as third byte, the two-byte kind, which the third byte decides.
ReferenceTable::ReferenceTable(uint32_t kinds) : pairs(size_t{1} << 16, 0) {
    auto has = [&](unsigned kind) { return (kinds >> kind & 1) != 0; };
    auto set = [&](unsigned b0, unsigned b1, unsigned kind, unsigned offset) {
        if (has(kind)) pairs[b0 | b1 << 8] = static_cast<uint8_t>(offset << 4 | kind);
    };
    for (unsigned b1 = 0; b1 < 256; ++b1) {
        set(0xE8, b1, kRefCall, 1);
        set(0xE9, b1, kRefJump, 1);
        if ((b1 & 0xF0) == 0x80) {
            set(0x0F, b1, kRefBranch, 2);
        } else {
            set(0x0F, b1, kRefTwoByte, 3);
        }
        if (!IsRipRelative(static_cast<uint8_t>(b1))) continue;
        for (unsigned b0 = 0; b0 < 256; ++b0) {
            if (b0 != 0xE8 && b0 != 0xE9 && b0 != 0x0F && kRipKinds[b0] != kNoKind) {
                set(b0, b1, kRipKinds[b0], 2);
            }
        }
    }
    if (has(kRefCall)) starts.push_back(0xE8);
    if (has(kRefJump)) starts.push_back(0xE9);
    if (has(kRefBranch) || has(kRefTwoByte)) starts.push_back(0x0F);
    for (unsigned b0 = 0; b0 < 256; ++b0) {
        if (kRipKinds[b0] != kNoKind && has(kRipKinds[b0])) {
            ripOpcodes.push_back(static_cast<uint8_t>(b0));
        }
    }
    if (ripOpcodes.size() > kMostComparedOpcodes) {
        ripOpcodes.clear();
        anyRipOpcode = true;
    }
}

namespace {

// The reference of the table's kinds whose instruction starts at bytes[k] and whose
// displacement lies inside bytes[0, len): its kind and the offset of its displacement from k.
bool ReferenceAt(const ReferenceTable &table, const uint8_t *bytes, size_t len, size_t k,
                 unsigned *kind, unsigned *offset) {
    if (len - k < 3) return false;
    const uint8_t entry = table.pairs[bytes[k] | bytes[k + 1] << 8];
    *kind = entry & 0x0F;
    *offset = entry >> 4;
    return entry != 0 && (*kind != kRefTwoByte || IsRipRelative(bytes[k + 2])) &&
           *offset + 4 <= len - k;
}

#if defined(__SSE2__)
// The positions among 16 bytes where a reference of the table's kinds may start (a bit each):
// the first byte starts one by itself, or is an opcode of a RIP-relative kind (any, when they
// are too many to compare) and the second byte a RIP-relative ModRM.
class QuickPass {
  public:
    explicit QuickPass(const ReferenceTable &table) : any_(table.anyRipOpcode) {
        for (uint8_t v : table.starts) starts_[startCount_++] = Broadcast(v);
        for (uint8_t v : table.ripOpcodes) opcodes_[opcodeCount_++] = Broadcast(v);
    }

    unsigned Candidates(const uint8_t *bytes) const {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 1));
        __m128i found = _mm_setzero_si128();
        for (size_t k = 0; k < startCount_; ++k) {
            found = _mm_or_si128(found, _mm_cmpeq_epi8(b0, starts_[k]));
        }
        __m128i opcodes = any_ ? _mm_set1_epi8(-1) : _mm_setzero_si128();
        for (size_t k = 0; k < opcodeCount_; ++k) {
            opcodes = _mm_or_si128(opcodes, _mm_cmpeq_epi8(b0, opcodes_[k]));
        }
        const __m128i rip = _mm_cmpeq_epi8(_mm_and_si128(b1, modRmMask_), ripModRm_);
        found = _mm_or_si128(found, _mm_and_si128(opcodes, rip));
        return static_cast<unsigned>(_mm_movemask_epi8(found));
    }

  private:
    static __m128i Broadcast(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }

    __m128i starts_[3];
    __m128i opcodes_[kMostComparedOpcodes];
    size_t startCount_ = 0, opcodeCount_ = 0;
    bool any_;
    const __m128i modRmMask_ = Broadcast(0xC7), ripModRm_ = Broadcast(0x05);
};
#endif

// Calls visit(at, kind) for each reference of the table's kinds wholly inside bytes[0, len),
// `at` being the offset of its displacement. The scan goes on behind a displacement, so it only
// ever looks at bytes no prediction rewrites: the decoder, scanning the same old bytes, finds
// the same.
template <class Visit>
void ForEachReference(const ReferenceTable &table, const uint8_t *bytes, size_t len, Visit visit) {
    size_t j = 0;
    unsigned kind = 0, offset = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time, skipping those where no reference can start.
    const QuickPass quick(table);
    while (len >= 17 && j <= len - 17) {
        // The candidates in order; those a reference found before covers are passed over.
        const size_t block = j;
        for (unsigned bits = quick.Candidates(bytes + block); bits != 0; bits &= bits - 1) {
            const size_t k = block + static_cast<size_t>(std::countr_zero(bits));
            if (k < j || !ReferenceAt(table, bytes, len, k, &kind, &offset)) continue;
            visit(k + offset, kind);
            j = k + offset + 4;
        }
        j = std::max(j, block + 16);
    }
#endif
    while (j + 3 <= len) {
        if (ReferenceAt(table, bytes, len, j, &kind, &offset)) {
            visit(j + offset, kind);
            j += offset + 4;
        } else {
            ++j;
        }
    }
}

uint32_t Load32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Store32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// The old position a displacement at old position `at` points to, up to the length of the
// instruction's tail (an immediate after the displacement), which old and new share.
int64_t TargetOf(uint64_t at, uint32_t displacement) {
    return static_cast<int64_t>(at) + 4 + static_cast<int32_t>(displacement);
}

int64_t ShiftOf(const Cover &c) {
    return static_cast<int64_t>(c.newPos) - static_cast<int64_t>(c.oldPos);
}

// The shift that makes `from` into `to`, modulo 2^32, as a signed 32-bit step.
int64_t StepBetween(uint32_t from, uint32_t to) {
    return static_cast<int32_t>(to - from);
}

// A displacement moved by how much further its target moved than the instruction; wraps as the
// 32-bit field does (the decoder's shifts come from the payload and may be anything).
uint32_t Predicted(uint32_t was, int64_t targetShift, int64_t shift) {
    return was +
           static_cast<uint32_t>(static_cast<uint64_t>(targetShift) - static_cast<uint64_t>(shift));
}

// A kind pays when it predicts clearly more displacements right than it spoils; the model when
// it saves more than its few bytes.
constexpr uint64_t kKindMargin = 16;
constexpr uint64_t kModelWorth = 64;

// References whose targets lie past the old data's end are collected up to this many to find
// how far those targets moved.
constexpr size_t kBeyondSamples = size_t{1} << 18;

}  // namespace

void ShiftMap::Add(const Cover &cover) {
    byOld_.push_back({cover.oldPos, cover.oldPos + cover.len, ShiftOf(cover)});
}

void ShiftMap::Seal() {
    std::sort(byOld_.begin(), byOld_.end(), [](const Entry &a, const Entry &b) {
        return a.oldPos != b.oldPos ? a.oldPos < b.oldPos : a.shift < b.shift;
    });
    widest_.resize(byOld_.size());
    size_t widest = 0;
    for (size_t k = 0; k < byOld_.size(); ++k) {
        if (byOld_[k].oldEnd > byOld_[widest].oldEnd) widest = k;
        widest_[k] = widest;
    }
}

bool ShiftMap::ShiftAt(int64_t target, int64_t *shift) const {
    if (PastTheEnd(target)) {
        *shift = beyondShift_;
        return true;
    }
    if (target < 0 || static_cast<uint64_t>(target) >= oldSize_) return false;
    const uint64_t t = static_cast<uint64_t>(target);
    auto after = std::upper_bound(byOld_.begin(), byOld_.end(), t,
                                  [](uint64_t v, const Entry &e) { return v < e.oldPos; });
    if (after == byOld_.begin()) return false;
    const size_t k = static_cast<size_t>(after - byOld_.begin()) - 1;
    // The last cover starting at or before the target, else the one reaching furthest.
    for (const Entry *e : {&byOld_[k], &byOld_[widest_[k]]}) {
        if (t < e->oldEnd) {
            *shift = e->shift;
            return true;
        }
    }
    return false;
}

bool HoldsX86Executable(std::span<const uint8_t> data) {
    // ELF: 64-bit little-endian version 1, machine (at 18) 0x3E; PE: the signature, then the
    // machine 0x8664; Mach-O: the 64-bit magic, then the CPU type x86-64.
    static constexpr uint8_t kElf[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    static constexpr uint8_t kPe[] = {'P', 'E', 0, 0, 0x64, 0x86};
    static constexpr uint8_t kMachO[] = {0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01};
    // Found through a byte of the pattern that text lacks (DEL, and bytes no UTF-8 holds or
    // ASCII lacks), so that a text set costs a few memchr passes.
    auto find = [&](std::span<const uint8_t> pattern, size_t key, size_t need) {
        if (data.size() < need) return false;
        const uint8_t *const begin = data.data(), *const last = begin + (data.size() - need);
        for (const uint8_t *at = begin + key; at <= last + key;) {
            const void *hit =
                std::memchr(at, pattern[key], static_cast<size_t>(last + key - at) + 1);
            if (hit == nullptr) return false;
            const uint8_t *start = static_cast<const uint8_t *>(hit) - key;
            if (std::memcmp(start, pattern.data(), pattern.size()) == 0 &&
                (pattern.data() != kElf || (start[18] == 0x3E && start[19] == 0))) {
                return true;
            }
            at = static_cast<const uint8_t *>(hit) + 1;
        }
        return false;
    };
    return find(kElf, 0, 20) || find(kPe, 5, sizeof kPe) || find(kMachO, 1, sizeof kMachO);
}

ReferenceModel ChooseReferenceModel(std::span<const uint8_t> oldData,
                                    std::span<const uint8_t> newData,
                                    const std::vector<Cover> &covers) {
    ReferenceModel none;
    ShiftMap map(oldData.size(), 0);
    for (const Cover &c : covers) {
        if (c.len < kShortestPredictedCover) return none;
        map.Add(c);
    }
    map.Seal();
    // Per kind, displacements the prediction gets right that differ as they stand, and those
    // it would spoil.
    std::array<uint64_t, kReferenceKinds> right{}, spoilt{};
    struct Beyond {
        int64_t moved;  // how far the target moved, as the new displacement says
        int64_t shift;  // the cover's own shift
        unsigned kind;
    };
    std::vector<Beyond> beyond;
    const ReferenceTable table(kAllReferenceKinds);
    for (const Cover &c : covers) {
        const uint8_t *oldBytes = oldData.data() + c.oldPos;
        const uint8_t *newBytes = newData.data() + c.newPos;
        const int64_t shift = ShiftOf(c);
        ForEachReference(table, oldBytes, c.len, [&](size_t at, unsigned kind) {
            const uint32_t was = Load32(oldBytes + at), is = Load32(newBytes + at);
            const int64_t target = TargetOf(c.oldPos + at, was);
            if (map.PastTheEnd(target)) {
                if (beyond.size() < kBeyondSamples) {
                    beyond.push_back({shift + StepBetween(was, is), shift, kind});
                }
                return;
            }
            int64_t targetShift = 0;
            if (!map.ShiftAt(target, &targetShift)) return;
            const uint32_t predicted = Predicted(was, targetShift, shift);
            if (is == predicted && is != was) ++right[kind];
            if (is == was && is != predicted) ++spoilt[kind];
        });
    }
    ReferenceModel model;
    if (!beyond.empty()) {
        // The most common move of targets past the end among the displacements that changed
        // (those that did not say nothing of it), the smallest on a tie.
        std::vector<int64_t> moves;
        moves.reserve(beyond.size());
        for (const Beyond &b : beyond) {
            if (b.moved != b.shift) moves.push_back(b.moved);
        }
        std::sort(moves.begin(), moves.end());
        size_t bestRun = 0;
        for (size_t k = 0; k < moves.size();) {
            size_t e = k;
            while (e < moves.size() && moves[e] == moves[k]) ++e;
            if (e - k > bestRun) {
                bestRun = e - k;
                model.beyondShift = moves[k];
            }
            k = e;
        }
        for (const Beyond &b : beyond) {
            if (b.moved == model.beyondShift && b.moved != b.shift) ++right[b.kind];
            if (b.moved == b.shift && model.beyondShift != b.shift) ++spoilt[b.kind];
        }
    }
    uint64_t saved = 0;
    for (unsigned k = 0; k < kReferenceKinds; ++k) {
        if (right[k] > 2 * spoilt[k] + kKindMargin) {
            model.kinds |= uint32_t{1} << k;
            saved += right[k] - spoilt[k];
        }
    }
    if (saved < kModelWorth) return none;
    return model;
}

ReferencePredictor::ReferencePredictor(const ReferenceModel &model, size_t oldSize)
    : map_(oldSize, model.beyondShift), table_(model.kinds) {}

void ReferencePredictor::Predict(std::span<const uint8_t> oldData, const Cover &cover,
                                 uint8_t *dst) const {
    const uint8_t *oldBytes = oldData.data() + cover.oldPos;
    const int64_t shift = ShiftOf(cover);
    ForEachReference(table_, oldBytes, cover.len, [&](size_t at, unsigned) {
        const uint32_t was = Load32(oldBytes + at);
        int64_t targetShift = 0;
        if (!map_.ShiftAt(TargetOf(cover.oldPos + at, was), &targetShift)) return;
        Store32(dst + at, Predicted(was, targetShift, shift));
    });
}

}  // namespace nol::delta
