/*
 * Packs a stream of varints with adaptive binary range coding and unpacks it again. PackFields and
 * UnpackFields walk the fields in rotation, and each value goes through its field's model in a
 * context taken from the value just before it, whichever field that one belonged to. EncodeValue
 * and DecodeValue must code the same items in the same order and update the model alike, or the
 * values that follow decode wrongly.
 */
#include "diffengine/core/field_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "diffengine/core/byte_reader.h"
#include "diffengine/core/range_coder.h"

namespace nol::delta {
namespace {

constexpr unsigned kMaxFields = 4;
constexpr unsigned kBuckets = 4;
constexpr unsigned kCacheSize = 8;
constexpr unsigned kTopBits = 4;

unsigned Bucket(uint64_t v) {
    return v == 0 ? 0 : v < 16 ? 1 : v < 4096 ? 2 : 3;
}

// Node m has the children 2m and 2m + 1, so the bits coded so far pick the probability of the next
// one. The value 5 in 3 bits visits nodes 1, 3 and 6 and ends at 13; Decode takes off the leading
// 8.
template <unsigned N>
struct BitTree {
    std::array<Prob, 1u << N> probs;
    BitTree() { probs.fill(kProbInit); }

    void Encode(RangeEncoder *rc, unsigned value, unsigned bits = N) {
        unsigned m = 1;
        for (unsigned i = bits; i-- > 0;) {
            unsigned b = (value >> i) & 1;
            rc->Bit(&probs[m], b);
            m = (m << 1) | b;
        }
    }
    unsigned Decode(RangeDecoder *rc, unsigned bits = N) {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; ++i) m = (m << 1) | rc->Bit(&probs[m]);
        return m - (1u << bits);
    }
};

struct FieldModel {
    // Starts as eight zeros, so a zero as the first value is already a hit.
    std::array<uint64_t, kCacheSize> recent{};
    std::array<Prob, kBuckets> hit;
    BitTree<3> slot;
    std::array<Prob, kBuckets> sign;
    std::array<BitTree<7>, kBuckets> length;
    std::array<BitTree<kTopBits>, 65> top;
    FieldModel() {
        hit.fill(kProbInit);
        sign.fill(kProbInit);
    }

    int Find(uint64_t v) const {
        for (unsigned i = 0; i < kCacheSize; ++i) {
            if (recent[i] == v) return static_cast<int>(i);
        }
        return -1;
    }
    void MoveToFront(unsigned i, uint64_t v) {
        for (; i > 0; --i) recent[i] = recent[i - 1];
        recent[0] = v;
    }
};

struct Models {
    std::array<FieldModel, kMaxFields> field;
};

void EncodeValue(RangeEncoder *rc, FieldModel *m, unsigned ctx, bool isSigned, uint64_t v) {
    int idx = m->Find(v);
    rc->Bit(&m->hit[ctx], idx >= 0);
    if (idx >= 0) {
        m->slot.Encode(rc, static_cast<unsigned>(idx));
        m->MoveToFront(static_cast<unsigned>(idx), v);
        return;
    }
    // A miss pushes out the oldest value.
    m->MoveToFront(kCacheSize - 1, v);
    uint64_t mag = v;
    if (isSigned) {
        rc->Bit(&m->sign[ctx], static_cast<unsigned>(v & 1));
        mag >>= 1;
    }
    unsigned nb = static_cast<unsigned>(std::bit_width(mag));
    m->length[ctx].Encode(rc, nb);
    if (nb < 2) return;
    unsigned below = nb - 1;
    unsigned top = std::min(below, kTopBits);
    // The leading one is implied by the length and not coded. 300 has 9 bits: the four below the
    // leading one (2) go through the tree, the last four (12) are coded directly.
    m->top[nb].Encode(rc, static_cast<unsigned>((mag >> (below - top)) & ((1u << top) - 1)), top);
    rc->Direct(mag, below - top);
}

bool DecodeValue(RangeDecoder *rc, FieldModel *m, unsigned ctx, bool isSigned, uint64_t *out) {
    if (rc->Bit(&m->hit[ctx])) {
        unsigned idx = m->slot.Decode(rc);
        uint64_t v = m->recent[idx];
        m->MoveToFront(idx, v);
        *out = v;
        return true;
    }
    unsigned sign = isSigned ? rc->Bit(&m->sign[ctx]) : 0;
    unsigned nb = m->length[ctx].Decode(rc);
    // The 7-bit tree can yield up to 127, but `top` ends at 64, and a signed magnitude needs one
    // bit free for the shift that puts the sign back.
    if (nb > (isSigned ? 63u : 64u)) return false;
    uint64_t mag = nb == 0 ? 0 : 1;
    if (nb >= 2) {
        unsigned below = nb - 1;
        unsigned top = std::min(below, kTopBits);
        mag = (mag << top) | m->top[nb].Decode(rc, top);
        unsigned rest = below - top;
        mag = (mag << rest) | rc->Direct(rest);
    }
    uint64_t v = isSigned ? (mag << 1) | sign : mag;
    m->MoveToFront(kCacheSize - 1, v);
    *out = v;
    return true;
}

}  // namespace

bool PackFields(std::span<const uint8_t> raw, const FieldLayout &layout,
                std::vector<uint8_t> *out) {
    if (layout.fields == 0 || layout.fields > kMaxFields) return false;
    // On the heap, as the four models hold over six thousand probabilities.
    auto models = std::make_unique<Models>();
    CheckedReader reader(raw);
    out->clear();
    RangeEncoder rc(out);
    uint64_t prev = 0;
    for (unsigned f = 0; !reader.AtEnd(); f = (f + 1) % layout.fields) {
        uint64_t v = 0;
        if (!reader.ReadVarint(UINT64_MAX, &v)) return false;
        EncodeValue(&rc, &models->field[f], Bucket(prev), (layout.signedMask >> f) & 1, v);
        prev = v;
    }
    rc.Finish();
    return true;
}

Status UnpackFields(std::span<const uint8_t> packed, const FieldLayout &layout,
                    std::span<uint8_t> raw) {
    NOL_CORRUPT_IF(layout.fields == 0 || layout.fields > kMaxFields);
    auto models = std::make_unique<Models>();
    RangeDecoder rc(packed);
    uint64_t prev = 0;
    size_t pos = 0;
    for (unsigned f = 0; pos < raw.size(); f = (f + 1) % layout.fields) {
        uint64_t v = 0;
        NOL_CORRUPT_IF(
            !DecodeValue(&rc, &models->field[f], Bucket(prev), (layout.signedMask >> f) & 1, &v));
        NOL_CORRUPT_IF(!rc.WithinInput());
        prev = v;
        // Runs at least once, since a zero still takes one byte; 300 becomes 0xAC 0x02. A value
        // that would run past the end of `raw` is corrupt.
        do {
            NOL_CORRUPT_IF(pos == raw.size());
            raw[pos++] = static_cast<uint8_t>(v < 0x80 ? v : (v & 0x7f) | 0x80);
            v >>= 7;
        } while (v != 0);
    }
    return Status::kOk;
}

}  // namespace nol::delta
