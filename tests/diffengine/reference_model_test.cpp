// Prediction of x86-64 references inside covers: what the decoder does with a model, exactly;
// that the encoder chooses it for code whose references moved, and not for other data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/checked_reader.h"
#include "cover_payload.h"
#include "diffengine/core/cover_builder.h"
#include "diffengine/core/cover_method.h"
#include "diffengine/core/delta.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/progress_meter.h"
#include "diffengine/core/reference_model.h"

namespace nol::delta {
namespace {

using Bytes = std::vector<uint8_t>;

uint64_t ZigZag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

void Put32(Bytes *b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) (*b)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The tag of the predicting method and its model.
Bytes ModelPrefix(uint64_t kinds, uint64_t zigzagShift) {
    Bytes out{kTagCoversWithReferences};
    AppendVarint(&out, kinds);
    AppendVarint(&out, zigzagShift);
    return out;
}

TEST(ReferenceModel, DecoderPredictsExactlyAndChecksTheModel) {
    // A call whose target is the old data's end, then filler.
    Bytes callToEnd(16, 0x90);
    callToEnd[0] = 0xE8;
    Put32(&callToEnd, 1, 11);  // 1 + 4 + 11 = 16
    auto withDisplacement = [&](uint32_t d) {
        Bytes b = callToEnd;
        Put32(&b, 1, d);
        return b;
    };
    // The call at old 0 points to old 16, the start of the second half; the new data puts the
    // second half first, so the call now points 13 bytes back (to new 0).
    Bytes callInto(24, 0x90);
    callInto[0] = 0xE8;
    Put32(&callInto, 1, 11);
    Bytes swapped(callInto.size());
    std::rotate_copy(callInto.begin(), callInto.begin() + 16, callInto.end(), swapped.begin());
    const Bytes halvesCopied = swapped;
    Put32(&swapped, 9, static_cast<uint32_t>(-13));
    const CoverStreams whole{{0, 15, 0, 0}, {}, {}, {}};
    const CoverStreams halves{{0, 7, 0, 32, 0, 15, 0, 47}, {}, {}, {}};
    const uint64_t call = uint64_t{1} << kRefCall, lea = uint64_t{1} << kRefLea;
    struct Case {
        const char *name;
        const Bytes &oldData;
        Bytes payload;
        Status expect;
        Bytes expectData;
    };
    const Case cases[] = {
        {"target past the end moves by the model's shift", callToEnd,
         CoversPayload(whole, 0, 0, ModelPrefix(call, ZigZag(5))), Status::kOk,
         withDisplacement(16)},
        // Only the low 32 bits of a shift matter, however large it is.
        {"a huge shift wraps", callToEnd,
         CoversPayload(whole, 0, 0, ModelPrefix(call, ZigZag((int64_t{1} << 40) + 5))), Status::kOk,
         withDisplacement(16)},
        {"the most negative shift", callToEnd,
         CoversPayload(whole, 0, 0, ModelPrefix(call, ZigZag(INT64_MIN))), Status::kOk, callToEnd},
        {"a kind the model leaves out is copied", callToEnd,
         CoversPayload(whole, 0, 0, ModelPrefix(lea, ZigZag(5))), Status::kOk, callToEnd},
        {"target inside another cover follows that cover", callInto,
         CoversPayload(halves, 0, 0, ModelPrefix(call, 0)), Status::kOk, swapped},
        {"the same covers without a model", callInto, CoversPayload(halves), Status::kOk,
         halvesCopied},
        {"no kinds",
         callToEnd,
         CoversPayload(whole, 0, 0, ModelPrefix(0, 0)),
         Status::kCorrupt,
         {}},
        {"unknown kind",
         callToEnd,
         CoversPayload(whole, 0, 0, ModelPrefix(uint64_t{1} << kReferenceKinds, 0)),
         Status::kCorrupt,
         {}},
        {"model cut short", callToEnd, Bytes{kTagCoversWithReferences, 1}, Status::kCorrupt, {}},
        // Short covers are refused under a model (they would let a payload make the decoder's
        // map large) and accepted without one.
        {"cover shorter than 8 under a model",
         callToEnd,
         CoversPayload({{0, 6, 0, 0, 0, 8, 0, 0}, {}, {}, {}}, 0, 0, ModelPrefix(call, 0)),
         Status::kCorrupt,
         {}},
        {"cover shorter than 8 without a model", callToEnd,
         CoversPayload({{0, 6, 0, 0, 0, 8, 0, 0}, {}, {}, {}}), Status::kOk, callToEnd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t newSize = c.expect == Status::kOk ? c.expectData.size() : c.oldData.size();
        Bytes out(newSize, 0xEE);
        EXPECT_EQ(Decode(c.oldData, c.payload, out), c.expect);
        if (c.expect == Status::kOk) {
            EXPECT_EQ(out, c.expectData);
        }
    }
}

// The decoder's prediction as the payload format describes it, written plainly: the kind
// table, the map from old positions to shifts and the scan, one byte at a time.
int Kind(const Bytes &b, size_t j, size_t *offset) {
    auto rip = [](uint8_t m) { return (m & 0xC7) == 0x05; };
    static const std::vector<uint8_t> arithmetic = {
        0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x21, 0x23, 0x29,
        0x2B, 0x31, 0x33, 0x38, 0x39, 0x3A, 0x3B, 0x63, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8A};
    static const std::vector<uint8_t> unary = {0xC1, 0xD1, 0xF6, 0xF7, 0xFE, 0xFF};
    auto in = [](const std::vector<uint8_t> &set, uint8_t v) {
        return std::find(set.begin(), set.end(), v) != set.end();
    };
    const uint8_t op = b[j];
    *offset = 1;
    if (op == 0xE8) return kRefCall;
    if (op == 0xE9) return kRefJump;
    *offset = 2;
    if (op == 0x0F) {
        if (b[j + 1] >= 0x80 && b[j + 1] <= 0x8F) return kRefBranch;
        *offset = 3;
        return rip(b[j + 2]) ? static_cast<int>(kRefTwoByte) : -1;
    }
    if (!rip(b[j + 1])) return -1;
    if (op == 0x8D) return kRefLea;
    if (op == 0x8B) return kRefLoad;
    if (op == 0x89) return kRefStore;
    if (op == 0x80 || op == 0x81 || op == 0x83) return kRefImmediate;
    if (op == 0xC6 || op == 0xC7) return kRefMoveImmediate;
    if (in(arithmetic, op)) return kRefArithmetic;
    if (in(unary, op)) return kRefUnary;
    return -1;
}

Bytes PlainlyPredicted(const Bytes &oldData, const std::vector<Cover> &covers, uint32_t kinds,
                       int64_t beyond) {
    std::vector<Cover> byOld = covers;
    auto shiftOf = [](const Cover &c) {
        return static_cast<int64_t>(c.newPos) - static_cast<int64_t>(c.oldPos);
    };
    std::sort(byOld.begin(), byOld.end(), [&](const Cover &a, const Cover &b) {
        return a.oldPos != b.oldPos ? a.oldPos < b.oldPos : shiftOf(a) < shiftOf(b);
    });
    const int64_t size = static_cast<int64_t>(oldData.size());
    auto shiftAt = [&](int64_t t, int64_t *shift) {
        if (t >= size && t < 2 * size) return *shift = beyond, true;
        const Cover *last = nullptr, *widest = nullptr;
        for (const Cover &c : byOld) {
            if (static_cast<int64_t>(c.oldPos) > t) break;
            last = &c;
            if (widest == nullptr || c.oldPos + c.len > widest->oldPos + widest->len) widest = &c;
        }
        for (const Cover *c : {last, widest}) {
            if (c != nullptr && t < static_cast<int64_t>(c->oldPos + c->len)) {
                return *shift = shiftOf(*c), true;
            }
        }
        return false;
    };
    size_t newSize = 0;
    for (const Cover &c : covers) newSize = std::max(newSize, c.newPos + c.len);
    Bytes out(newSize);
    for (const Cover &c : covers) {
        const Bytes old(oldData.begin() + c.oldPos, oldData.begin() + c.oldPos + c.len);
        Bytes piece = old;
        size_t j = 0;
        while (j + 3 <= c.len) {
            size_t k = 0;
            const int kind = Kind(old, j, &k);
            if (kind < 0 || (kinds >> kind & 1) == 0 || j + k + 4 > c.len) {
                ++j;
                continue;
            }
            const uint32_t d = uint32_t{old[j + k]} | uint32_t{old[j + k + 1]} << 8 |
                               uint32_t{old[j + k + 2]} << 16 | uint32_t{old[j + k + 3]} << 24;
            int64_t s = 0;
            if (shiftAt(static_cast<int64_t>(c.oldPos + j + k) + 4 + static_cast<int32_t>(d), &s)) {
                Put32(&piece, j + k,
                      d + static_cast<uint32_t>(static_cast<uint64_t>(s) -
                                                static_cast<uint64_t>(shiftOf(c))));
            }
            j += k + 4;
        }
        std::copy(piece.begin(), piece.end(), out.begin() + c.newPos);
    }
    return out;
}

TEST(ReferenceModel, DecoderFollowsTheDescribedScanOnCodeLikeBytes) {
    // Bytes dense in every pattern, long covers (the decoder scans them sixteen at a time) and
    // short ones, overlapping in the old data, every kind or a few, targets in covers, between
    // them and past the end.
    std::mt19937 rng(21);
    const uint8_t common[] = {0xE8, 0xE9, 0x0F, 0x85, 0x8D, 0x8B, 0x89, 0x83, 0xC7,
                              0x05, 0x0D, 0x3D, 0x25, 0x00, 0xFF, 0x48, 0x01, 0x02};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Bytes oldData(512 + rng() % 2048);
        for (uint8_t &b : oldData) {
            b = rng() % 3 != 0 ? common[rng() % std::size(common)] : static_cast<uint8_t>(rng());
        }
        // Small displacements, so that targets land in and around the data.
        for (size_t k = 0; k + 4 < oldData.size(); k += 1 + rng() % 7) {
            Put32(&oldData, k, static_cast<uint32_t>(static_cast<int32_t>(rng() % 4096) - 1024));
        }
        std::vector<Cover> covers;
        std::vector<uint64_t> control;
        size_t newPos = 0, prevEnd = 0;
        for (int n = 0; n < 1 + round % 6; ++n) {
            const size_t len = 8 + rng() % (n % 2 == 0 ? 400 : 24);
            if (len > oldData.size()) break;
            const size_t oldPos = rng() % (oldData.size() - len + 1);
            covers.push_back({newPos, oldPos, len});
            control.insert(control.end(),
                           {0, len - 1, 0,
                            ZigZag(static_cast<int64_t>(oldPos) - static_cast<int64_t>(prevEnd))});
            newPos += len;
            prevEnd = oldPos + len;
        }
        const uint32_t kinds =
            round % 3 == 0 ? kAllReferenceKinds : (rng() & kAllReferenceKinds) | 1;
        const int64_t beyond = static_cast<int64_t>(rng() % 100000) - 50000;
        const Bytes payload =
            CoversPayload({control, {}, {}, {}}, 0, 0, ModelPrefix(kinds, ZigZag(beyond)));
        Bytes out(newPos);
        ASSERT_EQ(Decode(oldData, payload, out), Status::kOk);
        EXPECT_TRUE(out == PlainlyPredicted(oldData, covers, kinds, beyond));
    }
}

// An x86-64-like executable: functions that call each other, take the address of data and test a
// flag in the zero-initialised data past the file's end, then the data on the next page.
// `grow` more bytes in the third function move every later function, while the data stays on
// its page: the references between the two change although no instruction did.
Bytes Program(size_t grow, uint32_t seed) {
    std::mt19937 rng(seed);
    constexpr size_t kFunctions = 1500, kPage = 4096, kData = size_t{1} << 16;
    enum Piece { kFiller, kCall, kLea, kFlag };
    struct Part {
        Piece piece;
        Bytes filler;
        size_t target;  // function, data offset or flag
    };
    std::vector<std::vector<Part>> functions(kFunctions);
    for (std::vector<Part> &f : functions) {
        const size_t parts = 4 + rng() % 12;
        for (size_t k = 0; k < parts; ++k) {
            const auto piece = static_cast<Piece>(rng() % 4);
            Part part{piece, {}, 0};
            if (piece == kFiller) {
                part.filler.resize(4 + rng() % 24);
                for (uint8_t &b : part.filler) b = static_cast<uint8_t>(rng());
            } else {
                part.target = piece == kCall  ? rng() % kFunctions
                              : piece == kLea ? rng() % kData
                                              : (rng() % 64) * 8;
            }
            f.push_back(std::move(part));
        }
    }
    auto sizeOf = [](const Part &p) {
        return p.piece == kFiller ? p.filler.size() : p.piece == kCall ? size_t{5} : size_t{7};
    };
    // The code follows the header of an x86-64 ELF file.
    constexpr uint8_t kHeader[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0,    0,
                                   0,    0,   0,   0,   0, 0, 2, 0, 0x3E, 0};
    std::vector<size_t> starts(kFunctions);
    size_t end = 64;
    for (size_t f = 0; f < kFunctions; ++f) {
        starts[f] = end;
        for (const Part &p : functions[f]) end += sizeOf(p);
        if (f == 2) end += grow;
    }
    const size_t dataStart = (end / kPage + 1) * kPage, flags = dataStart + kData + 256;
    Bytes out(dataStart + kData, 0xCC);
    std::copy(std::begin(kHeader), std::end(kHeader), out.begin());
    std::mt19937 data(seed + 1);
    for (size_t k = dataStart; k < out.size(); ++k) out[k] = static_cast<uint8_t>(data());
    for (size_t f = 0; f < kFunctions; ++f) {
        size_t at = starts[f];
        for (const Part &p : functions[f]) {
            const size_t next = at + sizeOf(p);
            switch (p.piece) {
                case kFiller:
                    std::copy(p.filler.begin(), p.filler.end(), out.begin() + at);
                    break;
                case kCall:
                    out[at] = 0xE8;
                    Put32(&out, at + 1, static_cast<uint32_t>(starts[p.target] - next));
                    break;
                case kLea:
                    out[at] = 0x48, out[at + 1] = 0x8D, out[at + 2] = 0x05;
                    Put32(&out, at + 3, static_cast<uint32_t>(dataStart + p.target - next));
                    break;
                case kFlag:
                    out[at] = 0x83, out[at + 1] = 0x3D, out[at + 6] = 0;
                    Put32(&out, at + 2, static_cast<uint32_t>(flags + p.target - next));
                    break;
            }
            at = next;
        }
    }
    return out;
}

// The payload of the fast matcher's covers, with or without prediction.
Bytes CoverPayload(const Bytes &oldData, const Bytes &newData, bool references) {
    HashIndex index;
    ProgressMeter meter(Progress{});
    EXPECT_EQ(index.Build(oldData, &meter), Status::kOk);
    std::vector<Cover> covers;
    EXPECT_EQ(BuildCovers(oldData, newData, index, CoverParams{}, &meter, &covers), Status::kOk);
    CoverEncoding encoding;
    encoding.references = references;
    Bytes payload;
    EXPECT_EQ(EncodeCovers(oldData, newData, covers, encoding, {}, &payload), CoverResult::kOk);
    return payload;
}

TEST(ReferenceModel, EncoderPredictsTheReferencesOfMovedCode) {
    const Bytes oldData = Program(0, 7), newData = Program(40, 7);
    const Bytes plain = CoverPayload(oldData, newData, false);
    const Bytes predicted = CoverPayload(oldData, newData, true);
    ASSERT_FALSE(predicted.empty());
    EXPECT_EQ(plain[0], kTagCovers);
    EXPECT_EQ(predicted[0], kTagCoversWithReferences);
    EXPECT_LT(predicted.size() * 3, plain.size()) << predicted.size() << " vs " << plain.size();
    Bytes out(newData.size());
    ASSERT_EQ(Decode(oldData, predicted, out), Status::kOk);
    EXPECT_TRUE(out == newData);
    // Through the whole encoder, every option; the default the smallest.
    std::vector<size_t> sizes;
    for (unsigned option = 0; option < 4; ++option) {
        SCOPED_TRACE(option);
        EncodeOptions options;
        options.thoroughMatcher = (option & 1) == 0;
        options.strongEntropy = (option & 2) == 0;
        Bytes payload;
        ASSERT_EQ(Encode(oldData, newData, options, {}, &payload), Status::kOk);
        EXPECT_EQ(payload[0], kTagCoversWithReferences);
        std::fill(out.begin(), out.end(), 0);
        ASSERT_EQ(Decode(oldData, payload, out), Status::kOk);
        EXPECT_TRUE(out == newData);
        sizes.push_back(payload.size());
    }
    EXPECT_EQ(sizes[0], *std::min_element(sizes.begin(), sizes.end()));
}

TEST(ReferenceModel, DataThatOnlyLooksLikeCodeKeepsThePlainMethod) {
    // Random bytes hold every reference pattern by chance; text and a program that did not
    // move hold few or none whose prediction would differ from the bytes as they stand.
    std::mt19937 rng(3);
    Bytes randomOld(size_t{1} << 18);
    for (uint8_t &b : randomOld) b = static_cast<uint8_t>(rng());
    Bytes randomNew = randomOld;
    for (size_t at : {1000u, 70000u, 150000u}) {
        randomNew.insert(randomNew.begin() + at, 100, 0x5A);
    }
    std::string text;
    for (int k = 0; k < 20000; ++k) text += "rule " + std::to_string(k * 7 % 1000) + "\n";
    const Bytes textOld(text.begin(), text.end());
    text.insert(5000, "||example.org^\n");
    const Bytes textNew(text.begin(), text.end());
    const Bytes program = Program(0, 11);
    Bytes programEdited = program;
    programEdited[100] ^= 1;
    const std::pair<const Bytes *, const Bytes *> pairs[] = {
        {&randomOld, &randomNew}, {&textOld, &textNew}, {&program, &programEdited}};
    for (const auto &[oldData, newData] : pairs) {
        const Bytes payload = CoverPayload(*oldData, *newData, true);
        ASSERT_FALSE(payload.empty());
        EXPECT_EQ(payload[0], kTagCovers);
    }
}

TEST(ReferenceModel, OnlyDataHoldingAnX86ExecutableIsConsidered) {
    const Bytes program = Program(0, 5);
    EXPECT_TRUE(HoldsX86Executable(program));
    Bytes inside(1000, 'x');
    inside.insert(inside.end(), program.begin(), program.end());
    EXPECT_TRUE(HoldsX86Executable(inside));
    // The same code without its header, and headers for other machines or cut short.
    EXPECT_FALSE(HoldsX86Executable(Bytes(program.begin() + 64, program.end())));
    Bytes arm = program;
    arm[18] = 0xB7;
    EXPECT_FALSE(HoldsX86Executable(arm));
    EXPECT_FALSE(HoldsX86Executable(Bytes(program.begin(), program.begin() + 19)));
    const Bytes pe = {'M', 'Z', 0, 0, 'P', 'E', 0, 0, 0x64, 0x86, 6, 0};
    const Bytes pe32 = {'M', 'Z', 0, 0, 'P', 'E', 0, 0, 0x4C, 0x01, 6, 0};
    const Bytes machO = {0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01, 3, 0};
    EXPECT_TRUE(HoldsX86Executable(pe));
    EXPECT_FALSE(HoldsX86Executable(pe32));
    EXPECT_TRUE(HoldsX86Executable(machO));
    EXPECT_FALSE(HoldsX86Executable({}));
}

TEST(ReferenceModel, ShiftMapFindsTheCoverHoldingATarget) {
    // Old [0, 100) went to new 500, old [40, 50) also to new 10, old [200, 210) to new 0.
    ShiftMap map(300, 77);
    for (const Cover &c : {Cover{500, 0, 100}, Cover{10, 40, 10}, Cover{0, 200, 10}}) map.Add(c);
    map.Seal();
    struct Case {
        int64_t target;
        bool found;
        int64_t shift;
    };
    const Case cases[] = {
        {-1, false, 0},  {0, true, 500},  {45, true, -30},   {60, true, 500},
        {99, true, 500}, {100, false, 0}, {205, true, -200}, {210, false, 0},
        {300, true, 77}, {599, true, 77}, {600, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        int64_t shift = 0;
        ASSERT_EQ(map.ShiftAt(c.target, &shift), c.found);
        if (c.found) {
            EXPECT_EQ(shift, c.shift);
        }
    }
}

}  // namespace
}  // namespace nol::delta
