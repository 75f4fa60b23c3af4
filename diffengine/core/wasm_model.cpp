#include "diffengine/core/wasm_model.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nol::delta {
namespace {

constexpr uint8_t kMagic[] = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
constexpr uint8_t kCodeSection = 10;
constexpr uint8_t kDataSection = 11;

bool LooksLikeWasmModule(std::span<const uint8_t> d) {
    return d.size() >= sizeof kMagic && std::memcmp(d.data(), kMagic, sizeof kMagic) == 0;
}

// An LEB128 number of at most `maxBytes` bytes at data[pos, end): unsigned, or sign-extended.
// Padded (longer than shortest) forms are valid in a module and kept as they are.
bool ReadLeb(const uint8_t *data, size_t pos, size_t end, unsigned maxBytes, bool isSigned,
             int64_t *value, size_t *len) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (size_t k = 0; k < maxBytes && pos + k < end; ++k) {
        const uint8_t b = data[pos + k];
        if (shift < 64) result |= uint64_t{b & 0x7Fu} << shift;
        shift += 7;
        if ((b & 0x80) != 0) continue;
        if (isSigned && shift < 64 && (b & 0x40) != 0) result |= ~uint64_t{0} << shift;
        *value = static_cast<int64_t>(result);
        *len = k + 1;
        return true;
    }
    return false;
}

// Where the code section and its function bodies lie in a module.
struct Body {
    size_t sizeAt = 0, sizeLen = 0;  // the body's size
    size_t start = 0, end = 0;       // the body itself
};
struct CodeLayout {
    size_t sizeAt = 0, sizeLen = 0;  // the section's size
    size_t start = 0, end = 0;       // the section's content
    std::vector<Body> bodies;
};

// False unless every section fits the module and one of them is a code section whose bodies fit
// it (bytes after the last body are kept as they are).
bool ParseCode(std::span<const uint8_t> d, CodeLayout *layout) {
    if (d.size() < sizeof kMagic || std::memcmp(d.data(), kMagic, sizeof kMagic) != 0) {
        return false;
    }
    bool found = false;
    size_t pos = sizeof kMagic;
    while (pos < d.size()) {
        int64_t size = 0;
        size_t len = 0;
        if (!ReadLeb(d.data(), pos + 1, d.size(), 5, false, &size, &len)) return false;
        const size_t start = pos + 1 + len;
        if (static_cast<uint64_t>(size) > d.size() - start) return false;
        const size_t end = start + static_cast<size_t>(size);
        if (d[pos] == kCodeSection && !found) {
            found = true;
            *layout = CodeLayout{pos + 1, len, start, end, {}};
        }
        pos = end;
    }
    if (!found) return false;
    int64_t count = 0;
    size_t len = 0;
    if (!ReadLeb(d.data(), layout->start, layout->end, 5, false, &count, &len)) return false;
    pos = layout->start + len;
    // Each body takes at least one byte: a count beyond that is not believed.
    layout->bodies.reserve(std::min<uint64_t>(static_cast<uint64_t>(count), layout->end - pos));
    for (int64_t k = 0; k < count; ++k) {
        int64_t size = 0;
        if (!ReadLeb(d.data(), pos, layout->end, 5, false, &size, &len)) return false;
        const size_t start = pos + len;
        if (static_cast<uint64_t>(size) > layout->end - start) return false;
        layout->bodies.push_back({pos, len, start, start + static_cast<size_t>(size)});
        pos = start + static_cast<size_t>(size);
    }
    return true;
}

// Walks the instructions of one function body and calls visit(pos, len, kind, value) for each
// operand of a WasmKind. An instruction it does not know ends the walk (Run() then returns
// false): the operands before it are visited, those after it are left as they are. It reads the
// bytes as they come, so old and new data are walked alike whatever they hold.
class BodyScanner {
  public:
    BodyScanner(std::span<const uint8_t> d, const Body &body)
        : d_(d.data()), pos_(body.start), end_(body.end) {}

    template <class Visit>
    bool Run(Visit visit) {
        uint32_t groups = 0;
        if (!U32(&groups)) return false;
        for (uint32_t k = 0; k < groups; ++k) {
            uint8_t type = 0;
            if (!Skip() || !Byte(&type)) return false;
            if ((type == 0x63 || type == 0x64) && !Skip()) return false;  // (ref null? ht)
        }
        while (pos_ < end_) {
            if (!Instruction(visit)) return false;
        }
        return true;
    }

  private:
    bool Byte(uint8_t *b) {
        if (pos_ >= end_) return false;
        *b = d_[pos_++];
        return true;
    }
    bool Bytes(size_t n) {
        if (n > end_ - pos_) return false;
        pos_ += n;
        return true;
    }
    // Any LEB128 number of up to 10 bytes, unread.
    bool Skip() {
        int64_t v = 0;
        size_t len = 0;
        if (!ReadLeb(d_, pos_, end_, 10, false, &v, &len)) return false;
        pos_ += len;
        return true;
    }
    bool U32(uint32_t *v) {
        int64_t value = 0;
        size_t len = 0;
        if (!ReadLeb(d_, pos_, end_, 5, false, &value, &len)) return false;
        pos_ += len;
        *v = static_cast<uint32_t>(value);
        return true;
    }
    template <class Visit>
    bool Operand(unsigned kind, Visit &visit) {
        const bool wide = kind == kWasmI64 || kind == kWasmOffset;
        const bool isSigned = kind == kWasmI32 || kind == kWasmI64;
        int64_t value = 0;
        size_t len = 0;
        if (!ReadLeb(d_, pos_, end_, wide ? 10 : 5, isSigned, &value, &len)) return false;
        visit(pos_, len, kind, value);
        pos_ += len;
        return true;
    }
    template <class Visit>
    bool MemArg(Visit &visit) {
        uint32_t align = 0;
        if (!U32(&align)) return false;
        if ((align & 0x40) != 0 && !Skip()) return false;  // a memory index
        return Operand(kWasmOffset, visit);
    }

    template <class Visit>
    bool Instruction(Visit &visit) {
        uint8_t op = 0;
        if (!Byte(&op)) return false;
        if (op >= 0x45 && op <= 0xC4) return true;  // numeric, no immediates
        if (op >= 0x28 && op <= 0x3E) return MemArg(visit);
        switch (op) {
            case 0x00:
            case 0x01:
            case 0x05:
            case 0x0A:
            case 0x0B:
            case 0x0F:
            case 0x19:
            case 0x1A:
            case 0x1B:
            case 0xD1:
            case 0xD3:
            case 0xD5:
                return true;
            case 0x02:
            case 0x03:
            case 0x04:
            case 0x06:  // block types
            case 0x07:
            case 0x08:
            case 0x09:
            case 0x0C:
            case 0x0D:
            case 0x18:  // tags, labels
            case 0x25:
            case 0x26:  // tables
            case 0x3F:
            case 0x40:
            case 0xD0:
            case 0xD4:
            case 0xD6:
                return Skip();
            case 0x0E: {  // br_table
                uint32_t n = 0;
                if (!U32(&n)) return false;
                for (uint64_t k = 0; k <= n; ++k) {
                    if (!Skip()) return false;
                }
                return true;
            }
            case 0x10:
            case 0x12:
            case 0xD2:
                return Operand(kWasmFunction, visit);
            case 0x11:
            case 0x13:
                return Operand(kWasmType, visit) && Skip();
            case 0x14:
            case 0x15:
                return Operand(kWasmType, visit);
            case 0x1C: {  // select with types
                uint32_t n = 0;
                return U32(&n) && Bytes(n);
            }
            case 0x1F: {  // try_table
                uint32_t n = 0;
                if (!Skip() || !U32(&n)) return false;
                for (uint32_t k = 0; k < n; ++k) {
                    uint8_t kind = 0;
                    if (!Byte(&kind) || (kind < 2 && !Skip()) || !Skip()) return false;
                }
                return true;
            }
            case 0x20:
            case 0x21:
            case 0x22:
                return Operand(kWasmLocal, visit);
            case 0x23:
            case 0x24:
                return Operand(kWasmGlobal, visit);
            case 0x41:
                return Operand(kWasmI32, visit);
            case 0x42:
                return Operand(kWasmI64, visit);
            case 0x43:
                return Bytes(4);
            case 0x44:
                return Bytes(8);
            case 0xFC:
                return Misc();
            case 0xFD:
                return Vector(visit);
            case 0xFE:
                return Atomic(visit);
            default:
                return false;
        }
    }
    bool Misc() {
        uint32_t sub = 0;
        if (!U32(&sub)) return false;
        if (sub <= 7) return true;
        switch (sub) {
            case 8:
            case 10:
            case 12:
            case 14:
                return Skip() && Skip();
            case 9:
            case 11:
            case 13:
            case 15:
            case 16:
            case 17:
                return Skip();
            default:
                return false;
        }
    }
    template <class Visit>
    bool Vector(Visit &visit) {
        uint32_t sub = 0;
        if (!U32(&sub)) return false;
        if (sub <= 11 || sub == 92 || sub == 93) return MemArg(visit);
        if (sub == 12 || sub == 13) return Bytes(16);
        if (sub >= 21 && sub <= 34) return Bytes(1);
        if (sub >= 84 && sub <= 91) return MemArg(visit) && Bytes(1);
        return true;
    }
    template <class Visit>
    bool Atomic(Visit &visit) {
        uint32_t sub = 0;
        if (!U32(&sub)) return false;
        if (sub == 3) return Bytes(1);
        return MemArg(visit);
    }

    const uint8_t *d_;
    size_t pos_, end_;
};

bool IsSigned(unsigned kind) {
    return kind == kWasmI32 || kind == kWasmI64;
}

// The shift the steps give `value`.
int64_t ShiftOf(const std::vector<WasmStep> &steps, int64_t value) {
    auto after = std::upper_bound(steps.begin(), steps.end(), value,
                                  [](int64_t v, const WasmStep &s) { return v < s.from; });
    return after == steps.begin() ? 0 : std::prev(after)->shift;
}

// `value` moved by `shift`, when the result is a value of its kind.
bool Moved(unsigned kind, int64_t value, int64_t shift, int64_t *result) {
    const int64_t v =
        static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(shift));
    switch (kind) {
        case kWasmI64:
            break;
        case kWasmI32:
            if (v < INT32_MIN || v > INT32_MAX) return false;
            break;
        case kWasmOffset:
            if (v < 0) return false;
            break;
        default:
            if (v < 0 || v > int64_t{UINT32_MAX}) return false;
    }
    *result = v;
    return true;
}

// `value` as LEB128 in `len` bytes when it fits them, else in its shortest form.
void AppendLeb(int64_t value, size_t len, bool isSigned, std::vector<uint8_t> *out) {
    auto fits = [&](size_t bytes) {
        if (bytes >= 10) return true;
        const unsigned bits = static_cast<unsigned>(7 * bytes);
        if (!isSigned) return value >= 0 && (static_cast<uint64_t>(value) >> bits) == 0;
        const int64_t lo = -(int64_t{1} << (bits - 1)), hi = (int64_t{1} << (bits - 1)) - 1;
        return value >= lo && value <= hi;
    };
    size_t n = len;
    if (!fits(n)) {
        n = 1;
        while (!fits(n)) ++n;
    }
    uint64_t bits = static_cast<uint64_t>(value);
    for (size_t k = 0; k < n; ++k) {
        const uint8_t low = static_cast<uint8_t>(bits & 0x7F);
        bits = isSigned ? static_cast<uint64_t>(static_cast<int64_t>(bits) >> 7) : bits >> 7;
        out->push_back(k + 1 < n ? static_cast<uint8_t>(low | 0x80) : low);
    }
}

uint64_t ZigZag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// --- Choosing the steps ---

struct Operand {
    size_t pos, len;
    unsigned kind;
    int64_t value;
};

// A function body's code with its operands' values left out (their kinds kept), hashed: bodies
// that agree on it differ at most in those operands. False when the walk did not finish.
bool ShapeOf(std::span<const uint8_t> d, const Body &body, uint64_t *hash,
             std::vector<Operand> *operands) {
    uint64_t h = 0x9E3779B97F4A7C15u;
    size_t from = body.start;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001B3u; };
    // Eight bytes at a time, the rest with its length.
    auto bytes = [&](size_t to) {
        size_t k = from;
        for (; to - k >= 8; k += 8) {
            uint64_t w = 0;
            std::memcpy(&w, d.data() + k, 8);
            mix(w);
        }
        uint64_t tail = to - k;
        for (; k < to; ++k) tail = tail << 8 | d[k];
        mix(tail);
    };
    if (operands) operands->clear();
    BodyScanner scan(d, body);
    const bool whole = scan.Run([&](size_t pos, size_t len, unsigned kind, int64_t value) {
        bytes(pos);
        mix(0x100u + kind);
        from = pos + len;
        if (operands) operands->push_back({pos, len, kind, value});
    });
    bytes(body.end);
    *hash = h;
    return whole;
}

// Per old value of one kind, how often each shift was seen, the commonest first.
struct Seen {
    int64_t value;
    std::vector<std::pair<int64_t, uint64_t>> shifts;  // (shift, count)

    uint64_t CountOf(int64_t shift) const {
        for (const auto &s : shifts) {
            if (s.first == shift) return s.second;
        }
        return 0;
    }
};

// A step pays when it predicts this many more operands right than staying would (a step takes
// a few bytes; a wrong operand one or two).
constexpr uint64_t kStepGain = 3;
// How many values on a new step is weighed over.
constexpr size_t kStepLookahead = 512;
// A kind pays when it predicts clearly more changed operands right than it spoils unchanged
// ones, beyond what its steps take; the model when that saves more than its few bytes.
constexpr uint64_t kKindMargin = 16;
constexpr uint64_t kModelWorth = 64;

// Steps over the values seen, in order: a new one where the commonest shift of a value is not
// the current one and taking it wins over the values after it.
std::vector<WasmStep> StepsOver(const std::vector<Seen> &seen) {
    std::vector<WasmStep> steps;
    int64_t current = 0;
    size_t i = 0;
    while (i < seen.size()) {
        const auto &best = seen[i].shifts.front();
        if (seen[i].CountOf(current) >= best.second) {
            ++i;
            continue;
        }
        int64_t gain = 0, bestGain = 0;
        for (size_t j = i; j < seen.size() && j < i + kStepLookahead; ++j) {
            gain += static_cast<int64_t>(seen[j].CountOf(best.first)) -
                    static_cast<int64_t>(seen[j].CountOf(current));
            bestGain = std::max(bestGain, gain);
        }
        if (bestGain >= static_cast<int64_t>(kStepGain)) {
            steps.push_back({seen[i].value, best.first});
            current = best.first;
        }
        ++i;
    }
    return steps;
}

// The values seen of one kind, grouped, from (value, shift) samples (sorted here).
std::vector<Seen> Group(std::vector<std::pair<int64_t, int64_t>> *samples) {
    std::sort(samples->begin(), samples->end());
    std::vector<Seen> seen;
    for (size_t k = 0; k < samples->size();) {
        Seen s{(*samples)[k].first, {}};
        while (k < samples->size() && (*samples)[k].first == s.value) {
            const int64_t shift = (*samples)[k].second;
            size_t e = k;
            while (e < samples->size() && (*samples)[e] == (*samples)[k]) ++e;
            s.shifts.push_back({shift, e - k});
            k = e;
        }
        std::stable_sort(s.shifts.begin(), s.shifts.end(),
                         [](const auto &a, const auto &b) { return a.second > b.second; });
        seen.push_back(std::move(s));
    }
    return seen;
}

// The indices of the longest chain of `pairs` (sorted by their first) whose seconds increase.
std::vector<size_t> LongestChain(const std::vector<std::pair<size_t, size_t>> &pairs) {
    std::vector<size_t> tails;  // per chain length - 1: the pair ending the best such chain
    std::vector<size_t> before(pairs.size(), SIZE_MAX);
    for (size_t k = 0; k < pairs.size(); ++k) {
        auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                                   [&](size_t t, size_t v) { return pairs[t].second < v; });
        if (at != tails.begin()) before[k] = *std::prev(at);
        if (at == tails.end()) {
            tails.push_back(k);
        } else {
            *at = k;
        }
    }
    std::vector<size_t> chain;
    for (size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = before[k]) {
        chain.push_back(k);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// --- Pointers in the data ---

// An active data segment with a constant address: where its bytes lie in the module.
struct Segment {
    uint64_t address;
    size_t start, end;
};

// The active segments of the module's data section (the first with id 11) that have a constant
// address, in order; the walk stops at a segment it cannot read.
std::vector<Segment> DataSegments(std::span<const uint8_t> d) {
    std::vector<Segment> out;
    if (!LooksLikeWasmModule(d)) return out;
    size_t pos = sizeof kMagic, start = 0, end = 0;
    bool found = false;
    while (pos < d.size() && !found) {
        int64_t size = 0;
        size_t len = 0;
        if (!ReadLeb(d.data(), pos + 1, d.size(), 5, false, &size, &len)) return out;
        start = pos + 1 + len;
        if (static_cast<uint64_t>(size) > d.size() - start) return out;
        end = start + static_cast<size_t>(size);
        found = d[pos] == kDataSection;
        pos = end;
    }
    if (!found) return out;
    int64_t count = 0, v = 0;
    size_t len = 0;
    if (!ReadLeb(d.data(), start, end, 5, false, &count, &len)) return out;
    pos = start + len;
    for (int64_t k = 0; k < count; ++k) {
        int64_t flag = 0, size = 0;
        if (!ReadLeb(d.data(), pos, end, 5, false, &flag, &len)) return out;
        pos += len;
        bool active = flag == 0 || flag == 2;
        uint64_t address = 0;
        if (flag == 2) {
            if (!ReadLeb(d.data(), pos, end, 5, false, &v, &len)) return out;
            pos += len;
        } else if (flag != 0 && flag != 1) {
            return out;
        }
        if (active) {
            // i32.const or i64.const, then end.
            if (pos >= end || (d[pos] != 0x41 && d[pos] != 0x42)) return out;
            const bool wide = d[pos] == 0x42;
            if (!ReadLeb(d.data(), pos + 1, end, wide ? 10 : 5, true, &v, &len)) return out;
            pos += 1 + len;
            if (pos >= end || d[pos] != 0x0B) return out;
            ++pos;
            address = wide ? static_cast<uint64_t>(v) : static_cast<uint32_t>(v);
        }
        if (!ReadLeb(d.data(), pos, end, 5, false, &size, &len)) return out;
        pos += len;
        if (static_cast<uint64_t>(size) > end - pos) return out;
        if (active) out.push_back({address, pos, pos + static_cast<size_t>(size)});
        pos += static_cast<size_t>(size);
    }
    return out;
}

// The addresses the segments span: [lowest start, highest end).
std::pair<uint64_t, uint64_t> AddressRange(const std::vector<Segment> &segments) {
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const Segment &s : segments) {
        lo = std::min(lo, s.address);
        hi = std::max(hi, s.address + (s.end - s.start));
    }
    return {lo, hi};
}

uint64_t LoadWord(const uint8_t *p, unsigned word) {
    uint64_t v = 0;
    for (unsigned k = 0; k < word; ++k) v |= uint64_t{p[k]} << (8 * k);
    return v;
}

// Calls visit(pos, address, value) for each word of `word` bytes of the segments at an address
// that is a multiple of it and whose value lies among the segments' addresses.
template <class Visit>
void ForEachDataPointer(std::span<const uint8_t> d, const std::vector<Segment> &segments,
                        unsigned word, Visit visit) {
    const auto [lo, hi] = AddressRange(segments);
    for (const Segment &s : segments) {
        size_t pos = s.start + static_cast<size_t>((word - s.address % word) % word);
        for (; pos + word <= s.end; pos += word) {
            const uint64_t v = LoadWord(d.data() + pos, word);
            if (v >= lo && v < hi) visit(pos, s.address + (pos - s.start), v);
        }
    }
}

// `value` moved by `shift` as a word of `word` bytes, when it stays one.
bool MovedWord(uint64_t value, int64_t shift, unsigned word, uint64_t *result) {
    const uint64_t v = value + static_cast<uint64_t>(shift);
    const bool wraps = shift < 0 ? v > value : v < value;
    if (wraps || (word < 8 && (v >> (8 * word)) != 0)) return false;
    *result = v;
    return true;
}

// The steps as a map of unsigned words (a word's value above INT64_MAX takes no shift).
int64_t WordShift(const std::vector<WasmStep> &steps, uint64_t value) {
    return value > static_cast<uint64_t>(INT64_MAX) ? 0
                                                    : ShiftOf(steps, static_cast<int64_t>(value));
}

// How many of the old data's pointers `steps` gets right and how many it spoils, for words of
// `word` bytes: a word at address A is compared with the new data's word at A moved by the
// same steps (where the data went).
std::pair<uint64_t, uint64_t> DataPointerScore(std::span<const uint8_t> oldData,
                                               std::span<const uint8_t> newData,
                                               const std::vector<WasmStep> &steps, unsigned word) {
    const std::vector<Segment> oldSegments = DataSegments(oldData);
    std::vector<Segment> newSegments = DataSegments(newData);
    std::sort(newSegments.begin(), newSegments.end(),
              [](const Segment &a, const Segment &b) { return a.address < b.address; });
    uint64_t right = 0, spoilt = 0;
    ForEachDataPointer(oldData, oldSegments, word, [&](size_t, uint64_t address, uint64_t v) {
        uint64_t predicted = 0, moved = 0;
        const int64_t shift = WordShift(steps, v);
        if (shift == 0 || !MovedWord(v, shift, word, &predicted) ||
            !MovedWord(address, WordShift(steps, address), 8, &moved)) {
            return;
        }
        auto after = std::upper_bound(newSegments.begin(), newSegments.end(), moved,
                                      [](uint64_t a, const Segment &s) { return a < s.address; });
        if (after == newSegments.begin()) return;
        const Segment &s = *std::prev(after);
        if (moved - s.address > s.end - s.start || s.end - s.start - (moved - s.address) < word) {
            return;
        }
        const uint64_t is = LoadWord(newData.data() + s.start + (moved - s.address), word);
        right += is == predicted;
        spoilt += is == v;
    });
    return {right, spoilt};
}

struct LocalSample {
    uint32_t body;
    uint32_t was, is;
    auto operator<=>(const LocalSample &) const = default;
};

// A function's local is moved where its commonest new index is another and beats keeping it by
// this many uses; a function's moves are kept when they gain more than they take (about two
// bytes a move and two a function, against one or two a wrong operand).
constexpr uint64_t kLocalMoveGain = 2;

// The moves of each function's locals that its paired operands say pay; the uses they get right
// and spoil, and how many moves there are.
std::vector<WasmLocalMoves> LocalMovesOver(std::vector<LocalSample> *samples, uint64_t *right,
                                           uint64_t *spoilt, uint64_t *count) {
    std::vector<WasmLocalMoves> out;
    // Most functions keep their locals: nothing to move.
    if (std::all_of(samples->begin(), samples->end(),
                    [](const LocalSample &s) { return s.was == s.is; })) {
        return out;
    }
    std::sort(samples->begin(), samples->end());
    for (size_t k = 0; k < samples->size();) {
        const size_t body = (*samples)[k].body;
        WasmLocalMoves f{static_cast<uint32_t>(body), {}};
        uint64_t gotRight = 0, gotSpoilt = 0;
        while (k < samples->size() && (*samples)[k].body == body) {
            const uint32_t was = (*samples)[k].was;
            uint64_t same = 0, best = 0;
            uint32_t bestIs = was;
            while (k < samples->size() && (*samples)[k].body == body && (*samples)[k].was == was) {
                const uint32_t is = (*samples)[k].is;
                size_t e = k;
                while (e < samples->size() && (*samples)[e] == (*samples)[k]) ++e;
                if (is == was) {
                    same = e - k;
                } else if (e - k > best) {
                    best = e - k;
                    bestIs = is;
                }
                k = e;
            }
            if (best >= same + kLocalMoveGain) {
                f.moves.push_back({was, bestIs});
                gotRight += best;
                gotSpoilt += same;
            }
        }
        if (!f.moves.empty() && gotRight > gotSpoilt + 2 * f.moves.size() + 2) {
            *right += gotRight;
            *spoilt += gotSpoilt;
            *count += f.moves.size();
            out.push_back(std::move(f));
        }
    }
    return out;
}

}  // namespace

bool LooksLikeWasm(std::span<const uint8_t> data) {
    return data.size() >= sizeof kMagic && std::memcmp(data.data(), kMagic, sizeof kMagic) == 0;
}

WasmModel ChooseWasmModel(std::span<const uint8_t> oldData, std::span<const uint8_t> newData) {
    WasmModel none;
    CodeLayout oldCode, newCode;
    if (!LooksLikeWasm(oldData) || !LooksLikeWasm(newData) || !ParseCode(oldData, &oldCode) ||
        !ParseCode(newData, &newCode)) {
        return none;
    }
    // Bodies by shape; a shape found exactly once in each module pairs its two bodies.
    auto shapes = [](std::span<const uint8_t> d, const CodeLayout &code) {
        std::vector<std::pair<uint64_t, size_t>> out;
        out.reserve(code.bodies.size());
        for (size_t k = 0; k < code.bodies.size(); ++k) {
            uint64_t h = 0;
            if (ShapeOf(d, code.bodies[k], &h, nullptr)) out.push_back({h, k});
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto oldShapes = shapes(oldData, oldCode), newShapes = shapes(newData, newCode);
    auto unique = [](const auto &v, size_t k) {
        return (k == 0 || v[k - 1].first != v[k].first) &&
               (k + 1 == v.size() || v[k + 1].first != v[k].first);
    };
    std::vector<std::pair<size_t, size_t>> anchors;  // (old body, new body)
    for (size_t a = 0, b = 0; a < oldShapes.size() && b < newShapes.size();) {
        if (oldShapes[a].first != newShapes[b].first) {
            oldShapes[a].first < newShapes[b].first ? ++a : ++b;
            continue;
        }
        if (unique(oldShapes, a) && unique(newShapes, b)) {
            anchors.push_back({oldShapes[a].second, newShapes[b].second});
        }
        ++a;
        ++b;
    }
    // A release keeps its functions in order: between two bodies paired by shape (of the longest
    // chain of such pairs in order in both modules), the bodies of each module pair in order too
    // (changed functions, whose operands agree as far as their code does). Where the two gaps
    // differ in length (functions added or dropped), each old body has two partners, counted
    // from either end of the gap, and takes the one it agrees with further.
    constexpr size_t kNone = SIZE_MAX;
    struct Pair {
        size_t old, first, second;
    };
    std::sort(anchors.begin(), anchors.end());
    std::vector<Pair> pairs;
    for (const auto &[a, b] : anchors) pairs.push_back({a, b, kNone});
    const std::vector<size_t> chain = LongestChain(anchors);
    for (size_t k = 0; k <= chain.size(); ++k) {
        const size_t oldFrom = k == 0 ? 0 : anchors[chain[k - 1]].first + 1;
        const size_t newFrom = k == 0 ? 0 : anchors[chain[k - 1]].second + 1;
        const size_t oldEnd = k == chain.size() ? oldCode.bodies.size() : anchors[chain[k]].first;
        const size_t newEnd = k == chain.size() ? newCode.bodies.size() : anchors[chain[k]].second;
        for (size_t a = oldFrom; a < oldEnd; ++a) {
            const size_t head = newFrom + (a - oldFrom), fromEnd = oldEnd - a;
            const size_t tail = newEnd - newFrom >= fromEnd ? newEnd - fromEnd : kNone;
            const size_t first = head < newEnd ? head : tail;
            if (first != kNone) pairs.push_back({a, first, first != tail ? tail : kNone});
        }
    }
    // One pair per old body (the one by shape first, where it is also in a gap).
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair &x, const Pair &y) { return x.old < y.old; });
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const Pair &x, const Pair &y) { return x.old == y.old; }),
                pairs.end());

    // The operands of two bodies that the same code precedes, from the start; then, of bodies
    // walked to their end, those that the same code follows, from the end.
    std::vector<Operand> was;
    std::vector<std::pair<Operand, Operand>> aligned, other;
    std::vector<Operand> is;
    auto align = [&](const Body &ob, bool oldWhole, size_t b,
                     std::vector<std::pair<Operand, Operand>> *out) {
        out->clear();
        const Body &nb = newCode.bodies[b];
        uint64_t h = 0;
        const bool newWhole = ShapeOf(newData, nb, &h, &is);
        auto same = [&](size_t oldFrom, size_t oldTo, size_t newFrom, size_t newTo) {
            return oldTo - oldFrom == newTo - newFrom &&
                   std::memcmp(oldData.data() + oldFrom, newData.data() + newFrom,
                               oldTo - oldFrom) == 0;
        };
        size_t head = 0;
        for (size_t oe = ob.start, ne = nb.start; head < was.size() && head < is.size(); ++head) {
            const Operand &o = was[head], &n = is[head];
            if (o.kind != n.kind || !same(oe, o.pos, ne, n.pos)) break;
            out->push_back({o, n});
            oe = o.pos + o.len;
            ne = n.pos + n.len;
        }
        if (!oldWhole || !newWhole) return;
        for (size_t k = 0, os = ob.end, ns = nb.end; head + k < was.size() && head + k < is.size();
             ++k) {
            const Operand &o = was[was.size() - 1 - k], &n = is[is.size() - 1 - k];
            if (o.kind != n.kind || !same(o.pos + o.len, os, n.pos + n.len, ns)) break;
            out->push_back({o, n});
            os = o.pos;
            ns = n.pos;
        }
    };

    std::array<std::vector<std::pair<int64_t, int64_t>>, kWasmStepKinds> samples;
    // A function's locals are moved by its own operands, gathered one function at a time.
    std::vector<LocalSample> localSamples;
    std::vector<WasmLocalMoves> locals;
    uint64_t localRight = 0, localSpoilt = 0, localMoves = 0;
    for (const Pair &p : pairs) {
        const Body &ob = oldCode.bodies[p.old];
        uint64_t h = 0;
        const bool oldWhole = ShapeOf(oldData, ob, &h, &was);
        align(ob, oldWhole, p.first, &aligned);
        if (p.second != kNone) {
            align(ob, oldWhole, p.second, &other);
            if (other.size() > aligned.size()) aligned.swap(other);
        }
        localSamples.clear();
        for (const auto &[o, n] : aligned) {
            if (o.kind == kWasmLocal) {
                localSamples.push_back({static_cast<uint32_t>(p.old),
                                        static_cast<uint32_t>(o.value),
                                        static_cast<uint32_t>(n.value)});
            } else {
                samples[o.kind].push_back(
                    {o.value, static_cast<int64_t>(static_cast<uint64_t>(n.value) -
                                                   static_cast<uint64_t>(o.value))});
            }
        }
        for (WasmLocalMoves &f :
             LocalMovesOver(&localSamples, &localRight, &localSpoilt, &localMoves)) {
            locals.push_back(std::move(f));
        }
    }
    WasmModel model;
    uint64_t saved = 0;
    std::array<std::vector<WasmStep>, kWasmStepKinds> learned;
    for (unsigned kind = 0; kind < kWasmStepKinds; ++kind) {
        const std::vector<Seen> seen = Group(&samples[kind]);
        std::vector<WasmStep> steps = StepsOver(seen);
        learned[kind] = steps;
        if (steps.empty()) continue;
        uint64_t right = 0, spoilt = 0;
        for (const Seen &s : seen) {
            const int64_t shift = ShiftOf(steps, s.value);
            int64_t moved = 0;
            if (shift == 0 || !Moved(kind, s.value, shift, &moved)) continue;
            right += s.CountOf(shift);
            spoilt += s.CountOf(0);
        }
        if (right > 2 * spoilt + kKindMargin + 2 * steps.size()) {
            model.kinds |= uint32_t{1} << kind;
            model.steps[kind] = std::move(steps);
            saved += right - spoilt;
        }
    }
    if (localRight > 2 * localSpoilt + kKindMargin + 2 * localMoves) {
        model.kinds |= uint32_t{1} << kWasmLocal;
        model.locals = std::move(locals);
        saved += localRight - localSpoilt;
    }
    // Pointers in the data move as the addresses in the code do: 4-byte ones by the steps of
    // i32 constants, 8-byte ones (some compilers store pointers so) by those of i64 constants.
    uint64_t bestGain = 0;
    for (const auto &[kind, word] : {std::pair{kWasmI32, 4u}, std::pair{kWasmI64, 8u}}) {
        const std::vector<WasmStep> &steps = learned[kind];
        if (steps.empty()) continue;
        const auto [right, spoilt] = DataPointerScore(oldData, newData, steps, word);
        if (right > 2 * spoilt + kKindMargin + 2 * steps.size() && right - spoilt > bestGain) {
            bestGain = right - spoilt;
            model.kinds |= uint32_t{1} << kWasmData;
            model.dataWord = word;
            model.dataSteps = steps;
        }
    }
    saved += bestGain;
    if (saved < kModelWorth) return none;
    return model;
}

namespace {

void AppendSteps(const std::vector<WasmStep> &steps, std::vector<uint8_t> *out) {
    AppendVarint(out, steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
        if (k == 0) {
            AppendVarint(out, ZigZag(steps[k].from));
        } else {
            AppendVarint(out, static_cast<uint64_t>(steps[k].from) -
                                  static_cast<uint64_t>(steps[k - 1].from) - 1);
        }
        AppendVarint(out, ZigZag(steps[k].shift));
    }
}

bool ReadSteps(CheckedReader *reader, std::vector<WasmStep> *steps) {
    steps->clear();
    uint64_t count = 0;
    // Every step takes at least two bytes.
    if (!reader->ReadVarint(reader->Remaining() / 2, &count) || count == 0) return false;
    steps->reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t from = 0, shift = 0;
        if (k == 0) {
            if (!reader->ReadVarint(UINT64_MAX, &from)) return false;
            steps->push_back({UnZigZag(from), 0});
        } else {
            // Strictly increasing, and within 64 bits.
            const uint64_t room =
                static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(steps->back().from);
            if (room == 0 || !reader->ReadVarint(room - 1, &from)) return false;
            steps->push_back(
                {static_cast<int64_t>(static_cast<uint64_t>(steps->back().from) + from + 1), 0});
        }
        if (!reader->ReadVarint(UINT64_MAX, &shift)) return false;
        steps->back().shift = UnZigZag(shift);
    }
    return true;
}

void AppendLocals(const std::vector<WasmLocalMoves> &locals, std::vector<uint8_t> *out) {
    AppendVarint(out, locals.size());
    for (size_t k = 0; k < locals.size(); ++k) {
        const WasmLocalMoves &f = locals[k];
        AppendVarint(out, k == 0 ? f.body : f.body - locals[k - 1].body - 1);
        AppendVarint(out, f.moves.size());
        for (size_t m = 0; m < f.moves.size(); ++m) {
            const auto [was, is] = f.moves[m];
            AppendVarint(out, m == 0 ? was : was - f.moves[m - 1].first - 1);
            AppendVarint(out, ZigZag(int64_t{is} - int64_t{was}));
        }
    }
}

// Functions and moves in increasing order, each index within 32 bits; a function takes at least
// three bytes, a move two.
bool ReadLocals(CheckedReader *reader, std::vector<WasmLocalMoves> *locals) {
    uint64_t functions = 0;
    if (!reader->ReadVarint(reader->Remaining() / 3, &functions) || functions == 0) return false;
    locals->reserve(functions);
    for (uint64_t k = 0; k < functions; ++k) {
        const uint64_t after = k == 0 ? 0 : uint64_t{locals->back().body} + 1;
        uint64_t gap = 0, count = 0;
        if (!reader->ReadVarint(UINT32_MAX - std::min<uint64_t>(after, UINT32_MAX), &gap) ||
            after + gap > UINT32_MAX || !reader->ReadVarint(reader->Remaining() / 2, &count) ||
            count == 0) {
            return false;
        }
        WasmLocalMoves f{static_cast<uint32_t>(after + gap), {}};
        f.moves.reserve(count);
        for (uint64_t m = 0; m < count; ++m) {
            const uint64_t from = m == 0 ? 0 : uint64_t{f.moves.back().first} + 1;
            uint64_t step = 0, move = 0;
            if (!reader->ReadVarint(UINT32_MAX - std::min<uint64_t>(from, UINT32_MAX), &step) ||
                from + step > UINT32_MAX || !reader->ReadVarint(uint64_t{UINT32_MAX} << 1, &move)) {
                return false;
            }
            const int64_t to = static_cast<int64_t>(from + step) + UnZigZag(move);
            if (to < 0 || to > int64_t{UINT32_MAX}) return false;
            f.moves.push_back({static_cast<uint32_t>(from + step), static_cast<uint32_t>(to)});
        }
        locals->push_back(std::move(f));
    }
    return true;
}

}  // namespace

void AppendWasmModel(const WasmModel &model, std::vector<uint8_t> *out) {
    AppendVarint(out, model.kinds);
    for (unsigned kind = 0; kind < kWasmStepKinds; ++kind) {
        if ((model.kinds >> kind & 1) != 0) AppendSteps(model.steps[kind], out);
    }
    if ((model.kinds >> kWasmLocal & 1) != 0) AppendLocals(model.locals, out);
    if ((model.kinds >> kWasmData & 1) != 0) {
        AppendVarint(out, model.dataWord);
        AppendSteps(model.dataSteps, out);
    }
}

bool ReadWasmModel(CheckedReader *reader, WasmModel *model) {
    uint64_t kinds = 0;
    if (!reader->ReadVarint(kAllWasmKinds, &kinds) || kinds == 0) return false;
    model->kinds = static_cast<uint32_t>(kinds);
    for (unsigned kind = 0; kind < kWasmStepKinds; ++kind) {
        model->steps[kind].clear();
        if ((kinds >> kind & 1) != 0 && !ReadSteps(reader, &model->steps[kind])) return false;
    }
    model->locals.clear();
    if ((kinds >> kWasmLocal & 1) != 0 && !ReadLocals(reader, &model->locals)) return false;
    model->dataSteps.clear();
    if ((kinds >> kWasmData & 1) != 0) {
        uint64_t word = 0;
        if (!reader->ReadVarint(8, &word) || (word != 4 && word != 8) ||
            !ReadSteps(reader, &model->dataSteps)) {
            return false;
        }
        model->dataWord = static_cast<unsigned>(word);
    }
    return true;
}

bool RenumberWasm(std::span<const uint8_t> oldData, const WasmModel &model,
                  std::vector<uint8_t> *out) {
    CodeLayout code;
    if (!ParseCode(oldData, &code)) return false;
    const size_t limit = oldData.size() + oldData.size() / 4;
    const uint8_t *d = oldData.data();
    // Written straight into `out`, the section's size fixed at the end; each body through a
    // buffer of its own, whose size goes before it.
    out->clear();
    out->reserve(oldData.size() + 64);
    const size_t firstBody = code.bodies.empty() ? code.end : code.bodies[0].sizeAt;
    out->insert(out->end(), d, d + firstBody);
    std::vector<uint8_t> body;
    bool tooLarge = false;
    auto locals = model.locals.begin();
    for (size_t k = 0; k < code.bodies.size() && !tooLarge; ++k) {
        const Body &b = code.bodies[k];
        body.clear();
        size_t from = b.start;
        while (locals != model.locals.end() && locals->body < k) ++locals;
        const std::vector<std::pair<uint32_t, uint32_t>> *moves =
            locals != model.locals.end() && locals->body == k ? &locals->moves : nullptr;
        BodyScanner scan(oldData, b);
        scan.Run([&](size_t pos, size_t len, unsigned kind, int64_t value) {
            if ((model.kinds >> kind & 1) == 0 || tooLarge) return;
            int64_t moved = 0;
            if (kind == kWasmLocal) {
                if (moves == nullptr) return;
                const auto at = std::lower_bound(
                    moves->begin(), moves->end(), value,
                    [](const std::pair<uint32_t, uint32_t> &m, int64_t v) { return m.first < v; });
                if (at == moves->end() || at->first != value) return;
                moved = at->second;
            } else {
                const int64_t shift = ShiftOf(model.steps[kind], value);
                if (shift == 0 || !Moved(kind, value, shift, &moved)) return;
            }
            body.insert(body.end(), d + from, d + pos);
            AppendLeb(moved, len, IsSigned(kind), &body);
            from = pos + len;
            // Checked as it grows: a hostile model could make every operand ten bytes long.
            tooLarge = out->size() + body.size() + (oldData.size() - from) > limit;
        });
        body.insert(body.end(), d + from, d + b.end);
        if (body.size() == b.end - b.start) {
            out->insert(out->end(), d + b.sizeAt, d + b.start);
        } else {
            AppendLeb(static_cast<int64_t>(body.size()), b.sizeLen, false, out);
        }
        out->insert(out->end(), body.begin(), body.end());
        tooLarge = tooLarge || out->size() + (oldData.size() - b.end) > limit;
    }
    if (tooLarge) return false;
    const size_t lastEnd = code.bodies.empty() ? code.end : code.bodies.back().end;
    out->insert(out->end(), d + lastEnd, d + code.end);
    const size_t content = out->size() - code.start;
    if (content != code.end - code.start) {
        std::vector<uint8_t> size;
        AppendLeb(static_cast<int64_t>(content), code.sizeLen, false, &size);
        out->erase(out->begin() + static_cast<ptrdiff_t>(code.sizeAt),
                   out->begin() + static_cast<ptrdiff_t>(code.start));
        out->insert(out->begin() + static_cast<ptrdiff_t>(code.sizeAt), size.begin(), size.end());
    }
    out->insert(out->end(), d + code.end, d + oldData.size());
    if ((model.kinds >> kWasmData & 1) != 0) {
        // The data section is copied as it was, so its words are renumbered where they lie.
        const std::vector<Segment> segments = DataSegments(*out);
        const unsigned word = model.dataWord;
        uint8_t *bytes = out->data();
        ForEachDataPointer(*out, segments, word, [&](size_t pos, uint64_t, uint64_t v) {
            uint64_t moved = 0;
            const int64_t shift = WordShift(model.dataSteps, v);
            if (shift == 0 || !MovedWord(v, shift, word, &moved)) return;
            for (unsigned k = 0; k < word; ++k)
                bytes[pos + k] = static_cast<uint8_t>(moved >> (8 * k));
        });
    }
    return out->size() <= limit;
}

}  // namespace nol::delta
