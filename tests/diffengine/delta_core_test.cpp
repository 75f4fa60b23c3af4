// Delta core: every switch combination must reproduce the new data exactly; progress must be
// monotonic and cancellable; hostile payloads must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/checked_reader.h"
#include "cover_payload.h"
#include "diffengine/core/cover_builder.h"
#include "diffengine/core/cover_method.h"
#include "diffengine/core/delta.h"
#include "diffengine/core/field_codec.h"
#include "diffengine/core/huge_buffer.h"
#include "diffengine/core/literal_filter.h"
#include "diffengine/core/lzma_prefix_method.h"
#include "diffengine/core/matcher.h"
#include "diffengine/core/memory_gate.h"
#include "diffengine/core/progress_meter.h"
#include "diffengine/core/stream_codec.h"
#include "diffengine/core/zstd_method.h"

namespace nol::delta {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Binary records that shift and change a little between versions, like a database file.
Bytes Records(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    uint32_t key = 1000;
    for (size_t i = 0; i < count; ++i) {
        key += 1 + rng() % 50;
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(key >> (8 * k)));
        out.push_back(static_cast<uint8_t>(rng() % 4));
        out.push_back(static_cast<uint8_t>('A' + rng() % 26));
        out.push_back(static_cast<uint8_t>('A' + rng() % 26));
        out.push_back(0);
    }
    return out;
}

Bytes Text(size_t lines, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s = "[\n";
    for (size_t i = 0; i < lines; ++i) {
        s += "  \"host" + std::to_string(rng() % 100000) + ".example" + std::to_string(rng() % 7) +
             ".com\",\n";
    }
    s += "]\n";
    return Bytes(s.begin(), s.end());
}

// Deletes, inserts and overwrites a few regions.
Bytes Edit(const Bytes &in, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out = in;
    for (int i = 0; i < 12 && !out.empty(); ++i) {
        size_t pos = rng() % out.size();
        size_t len = 1 + rng() % 300;
        switch (rng() % 3) {
            case 0:
                out.erase(out.begin() + pos, out.begin() + std::min(out.size(), pos + len));
                break;
            case 1: {
                Bytes ins = Random(len, rng());
                out.insert(out.begin() + pos, ins.begin(), ins.end());
                break;
            }
            default:
                for (size_t k = pos; k < std::min(out.size(), pos + len); k += 1 + rng() % 8) {
                    out[k] = static_cast<uint8_t>(out[k] + 1 + rng() % 3);
                }
        }
    }
    return out;
}

// Every small change to a record: add 1 to one field of every tenth record, shift the rest.
Bytes ShiftRecords(const Bytes &in) {
    Bytes out(3, 9);
    out.reserve(in.size() + 3);
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t b = in[i];
        if (i % 80 == 0) b = static_cast<uint8_t>(b + 1);
        out.push_back(b);
    }
    return out;
}

Bytes TextEdit(const Bytes &in, uint32_t seed) {
    std::string s(in.begin(), in.end());
    std::mt19937 rng(seed);
    for (int i = 0; i < 40; ++i) {
        size_t pos = s.find('\n', rng() % s.size());
        if (pos == std::string::npos) continue;
        if (rng() % 2) {
            s.insert(pos + 1, "  \"added" + std::to_string(rng()) + ".example.org\",\n");
        } else {
            size_t end = s.find('\n', pos + 1);
            if (end != std::string::npos) s.erase(pos + 1, end - pos);
        }
    }
    return Bytes(s.begin(), s.end());
}

struct Pair {
    std::string name;
    Bytes oldData;
    Bytes newData;
};

std::vector<Pair> Pairs() {
    Bytes rnd = Random(200000, 1);
    Bytes rec = Records(40000, 2);
    Bytes txt = Text(20000, 3);
    Bytes big = Records(400000, 4);  // a few MB
    return {
        {"both_empty", {}, {}},
        {"old_empty", {}, Random(1000, 5)},
        {"new_empty", Random(1000, 6), {}},
        {"one_byte", {7}, {8}},
        {"tiny", {1, 2, 3, 4, 5}, {1, 2, 9, 4, 5, 6}},
        {"identical", rnd, rnd},
        {"completely_different", Random(50000, 7), Random(60000, 8)},
        {"random_edited", rnd, Edit(rnd, 9)},
        {"records_shifted", rec, ShiftRecords(rec)},
        {"records_edited", rec, Edit(rec, 10)},
        {"text_lines", txt, TextEdit(txt, 11)},
        {"new_is_old_twice", rnd,
         [&] {
             Bytes b = rnd;
             b.insert(b.end(), rnd.begin(), rnd.end());
             return b;
         }()},
        {"runs", Bytes(100000, 0), Bytes(120000, 0)},
        {"few_megabytes", big, Edit(ShiftRecords(big), 12)},
    };
}

struct Combo {
    bool thorough;
    bool strong;
};
const Combo kCombos[] = {{true, true}, {true, false}, {false, true}, {false, false}};

std::string Describe(Combo c) {
    return std::string(c.thorough ? "thorough" : "fast") + " matcher, " +
           (c.strong ? "strong" : "fast") + " entropy";
}

Bytes EncodeOrFail(const Bytes &oldData, const Bytes &newData, Combo c) {
    EncodeOptions opt;
    opt.thoroughMatcher = c.thorough;
    opt.strongEntropy = c.strong;
    Bytes payload;
    EXPECT_EQ(Encode(oldData, newData, opt, {}, &payload), Status::kOk);
    return payload;
}

TEST(DeltaCore, RoundTripsEveryPairWithEverySwitchCombination) {
    for (const Pair &p : Pairs()) {
        for (Combo c : kCombos) {
            SCOPED_TRACE(p.name + ", " + Describe(c));
            Bytes payload = EncodeOrFail(p.oldData, p.newData, c);
            Bytes out(p.newData.size(), 0xEE);
            ASSERT_EQ(Decode(p.oldData, payload, out), Status::kOk);
            EXPECT_TRUE(out == p.newData);
        }
    }
}

TEST(DeltaCore, SimilarInputsGiveSmallPayloads) {
    Bytes rec = Records(40000, 2);
    Bytes shifted = ShiftRecords(rec);
    Bytes rnd = Random(200000, 1);
    for (Combo c : kCombos) {
        SCOPED_TRACE(Describe(c));
        EXPECT_LT(EncodeOrFail(rnd, rnd, c).size(), 100u);
        // 4000 one-byte changes in 320 KB: far below the size of the new data.
        EXPECT_LT(EncodeOrFail(rec, shifted, c).size(), shifted.size() / 20);
    }
}

// A set of text files in a new release: files edited, one moved to the end, one added that
// copies another, so the matchers must follow moves and a duplicate.
std::pair<Bytes, Bytes> FileSet(size_t files, size_t lines, uint32_t seed) {
    std::vector<Bytes> release;
    for (size_t f = 0; f < files; ++f)
        release.push_back(Text(lines, seed + static_cast<uint32_t>(f)));
    Bytes oldData;
    for (const Bytes &f : release) oldData.insert(oldData.end(), f.begin(), f.end());
    std::vector<Bytes> next;
    for (size_t f = 0; f < files; ++f)
        next.push_back(TextEdit(release[f], seed + 100 + static_cast<uint32_t>(f)));
    std::rotate(next.begin(), next.begin() + 1, next.end());
    next.push_back(next[files / 2]);
    Bytes newData;
    for (const Bytes &f : next) newData.insert(newData.end(), f.begin(), f.end());
    return {oldData, newData};
}

// Sorted host lists (where short far matches only cost) in the slices the thorough matcher
// samples to choose its cover setting, text lines spelled from pieces of the old data (where
// they pay) everywhere else: the choice made on the samples is the wrong one for the rest.
std::pair<Bytes, Bytes> MisleadingSamples() {
    constexpr size_t kSize = size_t{5} << 20, kSlice = size_t{1} << 19;
    std::mt19937 rng(77);
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i)
        words.push_back(std::string("w").append(std::to_string(rng() % 1000000)));
    auto sentence = [&](std::string *s) {
        for (int k = 0; k < 8; ++k) s->append(words[rng() % words.size()]).append(" ");
        *s += "\n";
    };
    std::string oldText, newText;
    while (oldText.size() < kSize) sentence(&oldText);
    uint32_t host = 0;
    while (newText.size() < kSize) {
        const size_t at = newText.size();
        bool inSample = false;
        for (size_t k = 0; k < 4; ++k) {
            const size_t from = (kSize - kSlice) / 3 * k;
            inSample = inSample || (at + 4096 >= from && at < from + kSlice);
        }
        if (inSample) {
            host += 1 + rng() % 3;
            newText.append("host").append(std::to_string(host)).append(".example.com\n");
            oldText.append("host")
                .append(std::to_string(host + rng() % 2))
                .append(".example.com\n");
        } else {
            sentence(&newText);
        }
    }
    return {Bytes(oldText.begin(), oldText.end()), Bytes(newText.begin(), newText.end())};
}

// Old text of words, and new text of the same size made of pieces of it of 20 to 40 bytes from
// anywhere, with a new word after one in eight: the fast matcher, which samples longer strings,
// misses many of the pieces.
std::pair<Bytes, Bytes> PiecesOfOldText(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    auto word = [&](std::string *text) {
        text->append("w").append(std::to_string(rng() % 1000000)).append(" ");
    };
    std::string oldText, newText;
    while (oldText.size() < size) word(&oldText);
    while (newText.size() < size) {
        const size_t len = 20 + rng() % 21;
        newText.append(oldText, rng() % (oldText.size() - len), len);
        if (rng() % 8 == 0) word(&newText);
    }
    return {Bytes(oldText.begin(), oldText.end()), Bytes(newText.begin(), newText.end())};
}

// The default (both switches on) must give a payload no larger than any other option gives for
// the same input: it builds the covers of every other option and keeps the smallest, but for the
// fast matcher's where they leave clearly more literals than the thorough matcher's.
TEST(DeltaCore, DefaultIsNeverLargerThanAnyOtherOption) {
    std::vector<Pair> pairs;
    for (Pair &p : Pairs()) {
        if (p.newData.size() >= 1000) pairs.push_back(std::move(p));
    }
    auto [setOld, setNew] = FileSet(12, 4000, 40);
    pairs.push_back({"file_set", setOld, setNew});
    auto [bigOld, bigNew] = FileSet(6, 30000, 60);  // several MB: covers built in segments
    pairs.push_back({"large_file_set", bigOld, bigNew});
    auto [mixOld, mixNew] = MisleadingSamples();
    pairs.push_back({"misleading_samples", mixOld, mixNew});
    // Above 16 MiB, where the fast matcher's covers are first made of slices only, and here
    // left unpacked.
    auto [piecesOld, piecesNew] = PiecesOfOldText(size_t{33} << 19, 33);
    pairs.push_back({"pieces_of_old_text", piecesOld, piecesNew});
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        const size_t best = EncodeOrFail(p.oldData, p.newData, {true, true}).size();
        for (Combo c : {Combo{false, true}, Combo{true, false}, Combo{false, false}}) {
            SCOPED_TRACE(Describe(c));
            EXPECT_LE(best, EncodeOrFail(p.oldData, p.newData, c).size());
        }
    }
}

// Random (or already-compressed) new data that the old data does not hold: every option stores
// it in a few bytes more than its size (the quick checks keep the strong coders and the
// thorough matcher off it), and it still decodes.
TEST(DeltaCore, DataThatDoesNotDeltaIsStoredInAFewBytesMore) {
    const Bytes oldData = Random(1 << 20, 11), newData = Random((1 << 20) + 333, 12);
    for (Combo c : kCombos) {
        SCOPED_TRACE(Describe(c));
        const Bytes payload = EncodeOrFail(oldData, newData, c);
        EXPECT_LE(payload.size(), newData.size() + 16);
        Bytes out(newData.size());
        ASSERT_EQ(Decode(oldData, payload, out), Status::kOk);
        EXPECT_TRUE(out == newData);
    }
}

// A new release of an already-compressed file: random-looking new data that agrees with the old
// only in pieces of 3 to 10 bytes at the offset of the piece before (where the codes and their
// bit alignment happen to agree), with a few longer copies the fast matcher's covers hold. The
// covers cannot take the short pieces; option 0 makes zstd's optimal parse with the old data as
// its prefix, which does, and keeps it: smaller than every other option, and it decodes.
TEST(DeltaCore, AlreadyCompressedNearReleaseTakesTheOptimalParse) {
    const Bytes oldData = Random(size_t{1} << 20, 41);
    Bytes newData = Random((size_t{1} << 20) + 99, 42);
    std::mt19937 rng(43);
    for (size_t region = 0; region < 64; ++region) {
        const size_t at = region * 16000 + rng() % 2000;
        const size_t from = rng() % (oldData.size() - 8000);
        if (region % 8 == 0) {
            std::copy_n(oldData.begin() + static_cast<ptrdiff_t>(from), 300,
                        newData.begin() + static_cast<ptrdiff_t>(at));
            continue;
        }
        for (size_t k = 0; k < 4000;) {
            const size_t piece = 3 + rng() % 8;
            std::copy_n(oldData.begin() + static_cast<ptrdiff_t>(from + k), piece,
                        newData.begin() + static_cast<ptrdiff_t>(at + k));
            k += piece + 1 + rng() % 6;
        }
    }
    const Bytes best = EncodeOrFail(oldData, newData, {true, true});
    ASSERT_FALSE(best.empty());
    EXPECT_EQ(best[0], 1);  // zstd with the old data as its prefix
    for (Combo c : {Combo{false, true}, Combo{true, false}, Combo{false, false}}) {
        EXPECT_LT(best.size(), EncodeOrFail(oldData, newData, c).size()) << Describe(c);
    }
    Bytes out(newData.size());
    ASSERT_EQ(Decode(oldData, best, out), Status::kOk);
    EXPECT_TRUE(out == newData);
}

// x86-64 code that is new in the new release: an ELF header, then functions of a few opcode-like
// bytes, each calling some of a few dozen targets; the old release holds other code.
Bytes NewCode(size_t functions, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    out.resize(64, 0);
    out[18] = 0x3E;
    const uint8_t ops[] = {0x48, 0x89, 0x8B, 0x83, 0xC3, 0x0F, 0x85, 0x74, 0x31, 0xC0, 0x5D, 0x41};
    for (size_t f = 0; f < functions; ++f) {
        for (int k = 0; k < 6; ++k) {
            for (int b = 0; b < 7; ++b) out.push_back(ops[rng() % std::size(ops)]);
            const uint32_t target = 0x10000 + (rng() % 40) * 0x240;
            const uint32_t rel = target - static_cast<uint32_t>(out.size() + 5);
            out.push_back(0xE8);
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(rel >> (8 * b)));
        }
    }
    return out;
}

// The x86 literal filter undoes itself at any position, on code and on bytes that only look like
// it: opcodes whose displacement's top byte is not 00 or FF, opcodes within the displacement of
// another or just after one left alone, runs too short for a displacement, positions past 2^32.
TEST(DeltaCoreFilter, X86LiteralFilterIsItsOwnInverse) {
    struct Case {
        const char *name;
        Bytes run;
        uint64_t position;
    };
    const Bytes code = NewCode(40, 3);
    std::vector<Case> cases = {
        {"code", code, 0},
        {"code far on", code, (uint64_t{1} << 32) - 100},
        {"random", Random(5000, 4), 12345},
        {"e8 runs", Bytes(300, 0xE8), 7},
        {"e9 then ff", Bytes{0xE9, 1, 2, 3, 0xFF, 0xE8, 0xE8, 0xE8, 0x00, 0xFF, 0x00, 0xE8}, 0},
        // Rewriting the second would turn the first's top byte FE into FF.
        {"opcode left alone, then one inside its bytes", Bytes{0xE8, 0xE8, 0xFF, 0xFF, 0xFE, 0x00},
         0},
        {"too short", Bytes{0xE8, 0, 0, 0}, 0},
        {"empty", Bytes{}, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes run = c.run;
        FilterX86Literals(run, c.position, true);
        FilterX86Literals(run, c.position, false);
        EXPECT_EQ(run, c.run);
    }
    // Calls to one target from two places read the same once filtered.
    Bytes twice = {0xE8, 0xFB, 0xFF, 0xFF, 0xFF, 0xE8, 0xF6, 0xFF, 0xFF, 0xFF};
    FilterX86Literals(twice, 0, true);
    EXPECT_TRUE(std::equal(twice.begin(), twice.begin() + 5, twice.begin() + 5));
}

// New x86 code takes the literal filter (tag 6 around tag 2 or 3): smaller than every other
// option, and it decodes; cut short or with another inner tag it is refused.
TEST(DeltaCore, NewX86CodeTakesTheLiteralFilter) {
    const Bytes oldData = NewCode(2000, 51), newData = NewCode(3000, 52);
    const Bytes best = EncodeOrFail(oldData, newData, {true, true});
    ASSERT_GT(best.size(), 2u);
    EXPECT_EQ(best[0], kTagFilteredLiterals);
    EXPECT_TRUE(best[1] == kTagCovers || best[1] == kTagCoversWithReferences);
    for (Combo c : kCombos) {
        const Bytes payload = EncodeOrFail(oldData, newData, c);
        EXPECT_LE(best.size(), payload.size()) << Describe(c);
        Bytes out(newData.size());
        ASSERT_EQ(Decode(oldData, payload, out), Status::kOk) << Describe(c);
        EXPECT_TRUE(out == newData) << Describe(c);
    }
    Bytes out(newData.size());
    for (uint8_t inner : {0, 1, 4, 5, 6, 7, 255}) {
        Bytes other = best;
        other[1] = inner;
        EXPECT_EQ(Decode(oldData, other, out), Status::kCorrupt) << int{inner};
    }
    for (size_t keep : {size_t{1}, size_t{2}, best.size() / 2, best.size() - 1}) {
        const Bytes cut(best.begin(), best.begin() + static_cast<ptrdiff_t>(keep));
        EXPECT_EQ(Decode(oldData, cut, out), Status::kCorrupt) << "kept " << keep;
    }
    // The same body without the filter's tag decodes to other bytes, or not at all.
    const Bytes plain(best.begin() + 1, best.end());
    const Status s = Decode(oldData, plain, out);
    EXPECT_TRUE(s == Status::kCorrupt || out != newData);
}

// A tiny edit of a big file: the fast matcher's covers leave next to nothing to code, so option 0
// takes them without building the thorough matcher's index; it gives option 1's payload, small,
// and it decodes. Above 16 MiB the fast matcher first covers slices only, which must tell it
// too (the edits lie outside them).
TEST(DeltaCore, TinyEditOfABigFileTakesTheFastMatchersCovers) {
    for (size_t records : {size_t{300000}, size_t{2200000}}) {  // 2.4 and 17.6 MB
        SCOPED_TRACE(records);
        const Bytes oldData = Records(records, 21);
        Bytes newData = oldData;
        for (size_t at : {size_t{1000}, newData.size() / 2, newData.size() - 77}) {
            newData[at] ^= 0x5A;
        }
        const Bytes best = EncodeOrFail(oldData, newData, {true, true});
        EXPECT_EQ(best, EncodeOrFail(oldData, newData, {false, true}));
        EXPECT_LT(best.size(), 200u);
        Bytes out(newData.size());
        ASSERT_EQ(Decode(oldData, best, out), Status::kOk);
        EXPECT_TRUE(out == newData);
    }
}

// Big new data outside x86 code, where the fast matcher first covers slices of it, and all of it
// only where those leave about as many literals as the thorough matcher's covers do: on records
// rewritten every few hundred bytes the two find the same covers, so the fast ones are packed
// after all, and option 0 is no larger than option 1. (Where they are not packed, the pieces of
// old text in DefaultIsNeverLargerThanAnyOtherOption.)
TEST(DeltaCore, BigNewDataPacksTheFastCoversWhereTheyMayWin) {
    const Bytes oldData = Records(2200000, 31);  // 17.6 MB
    Bytes newData;
    std::mt19937 rng(32);
    for (size_t at = 0; at < oldData.size();) {
        const size_t to = std::min(oldData.size(), at + 400 + rng() % 400);
        newData.insert(newData.end(), oldData.begin() + at, oldData.begin() + to);
        for (int k = 0; k < 6; ++k) newData.push_back(static_cast<uint8_t>(rng()));
        at = to;
    }
    const Bytes best = EncodeOrFail(oldData, newData, {true, true});
    EXPECT_LE(best.size(), EncodeOrFail(oldData, newData, {false, true}).size());
    Bytes out(newData.size());
    ASSERT_EQ(Decode(oldData, best, out), Status::kOk);
    EXPECT_TRUE(out == newData);
    // A stop while the slices are covered, while the thorough matcher searches, and while all of
    // the new data is covered after all.
    for (uint32_t from : {1024u, 3072u, 12288u, 16384u}) {
        bool refused = false;
        Bytes payload;
        const Status s = Encode(
            oldData, newData, {true, true},
            [&](uint32_t value) {
                refused = refused || value >= from;
                return !refused;
            },
            &payload);
        EXPECT_EQ(s, Status::kCancelled) << "stop from " << from;
        EXPECT_TRUE(payload.empty());
    }
}

// New text spelled from the words of the old text, too big for the small pairs' rule: the
// strong stage tries the whole-file LZ methods because the quick pass promises to beat the
// covers, and keeps LZMA after the old data; options 0 and 1 agree on trying it, so option 0
// stays the smaller. Without the strong stage it is zstd's quick level or the covers.
TEST(DeltaCore, FarTextTakesAWholeFileLzWhereItsQuickPassPromises) {
    std::mt19937 rng(5);
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        std::string w = std::to_string(rng() % 10000000);
        w.append("\":");
        words.push_back(std::move(w));
    }
    auto text = [&](size_t size) {
        std::string s;
        while (s.size() < size) {
            for (int k = 0; k < 6; ++k) s.append(words[rng() % words.size()]).append(" ");
            s += "\n";
        }
        return Bytes(s.begin(), s.end());
    };
    const Bytes oldData = text(600000), newData = text(600000);
    const Bytes best = EncodeOrFail(oldData, newData, {true, true});
    ASSERT_FALSE(best.empty());
    EXPECT_EQ(best[0], 5);  // LZMA after the old data
    EXPECT_LE(best.size(), EncodeOrFail(oldData, newData, {false, true}).size());
    Bytes out(newData.size());
    ASSERT_EQ(Decode(oldData, best, out), Status::kOk);
    EXPECT_TRUE(out == newData);
    for (Combo c : {Combo{true, false}, Combo{false, false}}) {
        const Bytes plain = EncodeOrFail(oldData, newData, c);
        ASSERT_FALSE(plain.empty());
        EXPECT_NE(plain[0], 5) << Describe(c);
        EXPECT_LE(best.size(), plain.size()) << Describe(c);
    }
}

// Old data beyond one part of the thorough matcher's index and new data of several cover
// segments, with blocks moved across part boundaries and an exact repeat of a long block.
TEST(DeltaCore, LargeInputsRoundTripAcrossPartsAndSegments) {
    const size_t part = SuffixShape{}.partSize;
    Bytes block = Records(300000, 21);  // 2.4 MB
    Bytes oldData = Random(part - 1000, 22);
    oldData.insert(oldData.end(), block.begin(), block.end());  // across the first boundary
    oldData.insert(oldData.end(), block.begin(), block.end());  // and once more
    Bytes newData(oldData.begin() + static_cast<ptrdiff_t>(part / 2),
                  oldData.begin() + static_cast<ptrdiff_t>(part / 2 + (size_t{3} << 20)));
    Bytes edited = Edit(ShiftRecords(block), 23);
    newData.insert(newData.end(), edited.begin(), edited.end());
    newData.insert(newData.end(), oldData.begin(), oldData.begin() + 100000);
    for (Combo c : kCombos) {
        SCOPED_TRACE(Describe(c));
        Bytes payload = EncodeOrFail(oldData, newData, c);
        EXPECT_LT(payload.size(), newData.size() / 20);
        Bytes out(newData.size());
        ASSERT_EQ(Decode(oldData, payload, out), Status::kOk);
        EXPECT_TRUE(out == newData);
    }
}

// The encoder works on threads of its own, but reports to the caller only on the caller's
// thread, in order.
TEST(DeltaCore, ProgressIsMonotonicFromZeroToFullOnTheCallersThread) {
    Bytes oldData = Records(400000, 4);
    Bytes newData = Edit(oldData, 14);
    const std::thread::id caller = std::this_thread::get_id();
    for (Combo c : kCombos) {
        SCOPED_TRACE(Describe(c));
        std::vector<uint32_t> seen;
        bool elsewhere = false;
        EncodeOptions opt{c.thorough, c.strong};
        Bytes payload;
        ASSERT_EQ(Encode(
                      oldData, newData, opt,
                      [&](uint32_t v) {
                          seen.push_back(v);
                          elsewhere = elsewhere || std::this_thread::get_id() != caller;
                          return true;
                      },
                      &payload),
                  Status::kOk);
        EXPECT_FALSE(elsewhere);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), 0u);
        EXPECT_EQ(seen.back(), 32768u);
        for (size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]);
        EXPECT_GT(seen.size(), 3u) << "a few MB should report more than start and end";
    }
}

// However the threads are scheduled, the same input gives the same payload.
TEST(DeltaCore, PayloadDoesNotDependOnThreadTiming) {
    auto [oldData, newData] = FileSet(6, 30000, 90);
    for (Combo c : kCombos) {
        SCOPED_TRACE(Describe(c));
        const Bytes first = EncodeOrFail(oldData, newData, c);
        for (int run = 0; run < 2; ++run) EXPECT_TRUE(EncodeOrFail(oldData, newData, c) == first);
    }
}

TEST(DeltaCore, CancelStopsEncodeAtAnyPoint) {
    Bytes oldData = Records(400000, 4);
    Bytes newData = Edit(oldData, 15);
    // Refuse at the first report, in each phase (indexes and covers, on threads and beside
    // one another; the entropy stage), and at the final one.
    const uint32_t stopFrom[] = {0, 2048, 8192, 12288, 16384, 24576, 32768};
    for (Combo c : kCombos) {
        EncodeOptions opt{c.thorough, c.strong};
        for (uint32_t from : stopFrom) {
            size_t afterCancel = 0;
            bool refused = false;
            Bytes payload;
            Status s = Encode(
                oldData, newData, opt,
                [&](uint32_t value) {
                    if (refused) ++afterCancel;
                    refused = refused || value >= from;
                    return !refused;
                },
                &payload);
            EXPECT_EQ(s, Status::kCancelled) << "stop from " << from;
            EXPECT_TRUE(payload.empty());
            EXPECT_EQ(afterCancel, 0u) << "progress called again after a cancel";
        }
    }
}

class CorruptPayload : public ::testing::Test {
  protected:
    void SetUp() override {
        oldData = Records(20000, 21);
        newData = Edit(ShiftRecords(oldData), 22);
    }
    Bytes oldData, newData;
};

TEST_F(CorruptPayload, TruncatedGarbageAndWrongSizeAreRejected) {
    for (Combo c : kCombos) {
        SCOPED_TRACE(Describe(c));
        Bytes payload = EncodeOrFail(oldData, newData, c);
        Bytes out(newData.size());
        for (size_t keep : {size_t{0}, size_t{1}, payload.size() / 2, payload.size() - 1}) {
            Bytes cut(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(keep));
            EXPECT_EQ(Decode(oldData, cut, out), Status::kCorrupt) << "kept " << keep;
        }
        Bytes longer = payload;
        longer.push_back(0);
        EXPECT_EQ(Decode(oldData, longer, out), Status::kCorrupt) << "trailing byte";

        Bytes shortOut(newData.size() - 1), longOut(newData.size() + 1);
        EXPECT_EQ(Decode(oldData, payload, shortOut), Status::kCorrupt);
        EXPECT_EQ(Decode(oldData, payload, longOut), Status::kCorrupt);
        // A different old file must not silently produce the new data.
        Bytes otherOld = oldData;
        otherOld.resize(oldData.size() / 2);
        Status s = Decode(otherOld, payload, out);
        EXPECT_TRUE(s == Status::kCorrupt || out != newData);
    }
    for (uint32_t seed = 0; seed < 50; ++seed) {
        Bytes garbage = Random(1 + seed * 37, seed);
        Bytes out(newData.size());
        EXPECT_EQ(Decode(oldData, garbage, out), Status::kCorrupt) << "seed " << seed;
    }
}

// Flips bits, cuts and inserts bytes; each decode must fail cleanly or fill the output.
TEST_F(CorruptPayload, ThousandMutationsNeverCrash) {
    std::mt19937 rng(99);
    for (Combo c : kCombos) {
        Bytes payload = EncodeOrFail(oldData, newData, c);
        for (int i = 0; i < 250; ++i) {
            Bytes m = payload;
            int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !m.empty(); ++e) {
                size_t pos = rng() % m.size();
                switch (rng() % 3) {
                    case 0:
                        m[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
                        break;
                    case 1:
                        m.resize(pos);
                        break;
                    default:
                        m.insert(m.begin() + pos, static_cast<uint8_t>(rng()));
                }
            }
            Bytes out(newData.size(), 0);
            Status s = Decode(oldData, m, out);
            EXPECT_TRUE(s == Status::kOk || s == Status::kCorrupt);
            EXPECT_EQ(out.size(), newData.size());
        }
    }
}

TEST(DeltaCoreFormat, HandMadeCoverPayloads) {
    const Bytes oldData = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    struct Case {
        const char *name;
        Bytes payload;
        size_t newSize;
        Status expect;
        Bytes expectData;
    };
    const Case cases[] = {
        // "AB", old[2..6) with +1 on its second byte, old[0..2), "Z".
        {"valid",
         CoversPayload({{2, 3, 0, 4, 0, 1, 0, 11}, {1, 0}, {1}, {'A', 'B', 'Z'}}),
         9,
         Status::kOk,
         {'A', 'B', 12, 14, 14, 15, 10, 11, 'Z'}},
        {"base relative to a cover start",
         CoversPayload({{0, 1, 0, 4, 0, 1, 5, 0}, {}, {}, {}}),
         4,
         Status::kOk,
         {12, 13, 12, 13}},
        {"cover past the old end",
         CoversPayload({{0, 3, 0, 16}, {}, {}, {}}),
         4,
         Status::kCorrupt,
         {}},
        {"cover before the old start",
         CoversPayload({{0, 3, 0, 1}, {}, {}, {}}),
         4,
         Status::kCorrupt,
         {}},
        {"base index out of range",
         CoversPayload({{0, 3, 13, 0}, {}, {}, {}}),
         4,
         Status::kCorrupt,
         {}},
        {"cover past the new end",
         CoversPayload({{0, 4, 0, 0}, {}, {}, {}}),
         4,
         Status::kCorrupt,
         {}},
        {"difference outside every cover",
         CoversPayload({{0, 3, 0, 0}, {4, 0}, {1}, {}}),
         4,
         Status::kCorrupt,
         {}},
        {"difference bytes left over",
         CoversPayload({{0, 3, 0, 0}, {}, {1}, {}}),
         4,
         Status::kCorrupt,
         {}},
        {"too few literals", CoversPayload({{2, 1, 0, 0}, {}, {}, {'A'}}), 4, Status::kCorrupt, {}},
        {"literals left over",
         CoversPayload({{0, 3, 0, 0}, {}, {}, {'A', 'B'}}),
         4,
         Status::kCorrupt,
         {}},
        {"truncated cover record", CoversPayload({{0, 3, 0}, {}, {}, {}}), 4, Status::kCorrupt, {}},
        {"unknown flags", CoversPayload({{0, 3, 0, 0}, {}, {}, {}}, 1), 4, Status::kCorrupt, {}},
        {"unknown coder",
         CoversPayload({{0, 3, 0, 0}, {}, {}, {}}, 0, 226),
         4,
         Status::kCorrupt,
         {}},
        {"LZMA with lc + lp over 4",
         CoversPayload({{0, 3, 0, 0}, {}, {}, {}}, 0, 1 + 9 + 4),
         4,
         Status::kCorrupt,
         {}},
        // A raw size far beyond the new size is refused before anything is allocated.
        {"raw size over the limit",
         Bytes{2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         4,
         Status::kCorrupt,
         {}},
        {"unknown method", Bytes{4, 0}, 4, Status::kCorrupt, {}},
        {"empty payload", Bytes{}, 0, Status::kCorrupt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.newSize, 0xEE);
        EXPECT_EQ(Decode(oldData, c.payload, out), c.expect);
        if (c.expect == Status::kOk) {
            EXPECT_EQ(out, c.expectData);
        }
    }
}

// Varint streams of 4 fields (the last signed) with repeats, small and extreme values.
Bytes FieldStream(uint32_t seed, size_t records) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v;
    for (size_t i = 0; i < records; ++i) {
        v.push_back(rng() % 4 == 0 ? 0 : rng() % 300);
        v.push_back(rng() % 5 == 0 ? 215 : rng() % 100000);
        v.push_back(rng() % 13);
        switch (rng() % 4) {
            case 0:
                v.push_back(0);
                break;
            case 1:
                v.push_back(UINT64_MAX);
                break;
            case 2:
                v.push_back(uint64_t{1} << 63);
                break;
            default:
                v.push_back(rng() >> (rng() % 64));
                break;
        }
    }
    return Varints(v);
}

TEST(DeltaCoreStreams, FieldCoderRoundTripsAndSurvivesDamage) {
    const FieldLayout layout{4, 1u << 3};
    for (uint32_t seed = 0; seed < 4; ++seed) {
        Bytes raw = FieldStream(seed, seed == 0 ? 0 : 500 * seed);
        Bytes packed;
        ASSERT_TRUE(PackFields(raw, layout, &packed));
        Bytes back(raw.size());
        ASSERT_EQ(UnpackFields(packed, layout, back), Status::kOk);
        EXPECT_EQ(back, raw);
        if (packed.size() < 2) continue;
        // Damaged input never reads or writes out of bounds; most of it is refused.
        Bytes cut(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(packed.size() / 2));
        Status s = UnpackFields(cut, layout, back);
        EXPECT_TRUE(s == Status::kCorrupt || back != raw);
    }
    Bytes notVarints = {0x80};
    Bytes packed;
    EXPECT_FALSE(PackFields(notVarints, layout, &packed));
}

TEST(DeltaCoreStreams, EveryEffortRoundTripsEveryKind) {
    const Bytes inputs[] = {Bytes{}, Random(5000, 31), Bytes(70000, 0), Text(3000, 32),
                            FieldStream(33, 2000)};
    for (PackEffort effort : {PackEffort::kFast, PackEffort::kStrong}) {
        for (StreamKind kind : {StreamKind::kCovers, StreamKind::kDiffRuns, StreamKind::kDiff,
                                StreamKind::kLiteral}) {
            for (const Bytes &raw : inputs) {
                PackedStream packed;
                ASSERT_TRUE(PackStream(raw, effort, kind, {}, &packed));
                EXPECT_LE(packed.bytes.size(), raw.size());
                Bytes back(raw.size());
                ASSERT_EQ(UnpackStream(packed.coder, kind, packed.bytes, back), Status::kOk);
                EXPECT_EQ(back, raw);
                if (packed.coder == kCoderStored || packed.coder == kCoderFields) continue;
                Bytes cut(packed.bytes.begin(), packed.bytes.end() - 1);
                EXPECT_EQ(UnpackStream(packed.coder, kind, cut, back), Status::kCorrupt);
            }
        }
    }
    PackedStream packed;
    int calls = 0;
    EXPECT_FALSE(PackStream(
        Random(3 << 20, 34), PackEffort::kStrong, StreamKind::kLiteral, [&] { return ++calls < 2; },
        &packed))
        << "a cancel during packing must stop it";
}

// A payload cut short or with one bit flipped after its tag decodes as corrupt or as some
// output of the right size.
void ExpectCutsAndFlipsFailCleanly(const Bytes &oldData, const Bytes &payload, size_t newSize,
                                   uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(newSize);
    for (int i = 0; i < 300; ++i) {
        Bytes m = payload;
        size_t pos = 1 + rng() % (m.size() - 1);
        if (i % 3 == 0) {
            m.resize(pos);
        } else {
            m[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        Status s = Decode(oldData, m, out);
        EXPECT_TRUE(s == Status::kOk || s == Status::kCorrupt);
    }
}

TEST(DeltaCoreFormat, PrefixLzRoundTripsAndRejectsDamage) {
    const Bytes oldData = Text(2000, 41);
    const Bytes newData = TextEdit(oldData, 42);
    ProgressMeter meter(Progress{});
    Bytes body;
    ASSERT_EQ(EncodeZstdPrefix(oldData, newData, ZstdMethodOptions{}, &meter, &body), Status::kOk);
    Bytes payload{1};
    payload.insert(payload.end(), body.begin(), body.end());
    Bytes out(newData.size());
    ASSERT_EQ(Decode(oldData, payload, out), Status::kOk);
    EXPECT_EQ(out, newData);
    ExpectCutsAndFlipsFailCleanly(oldData, payload, newData.size(), 43);
    Bytes shortOut(newData.size() - 1);
    EXPECT_EQ(Decode(oldData, payload, shortOut), Status::kCorrupt);
}

// Both searches of LZMA after the old data write the same format; the decoder takes every
// damage as corrupt or as some output of the right size, refuses bad coder bytes and inputs
// beyond the size its dictionary is allowed, and the encoder makes nothing there.
TEST(DeltaCoreFormat, LzmaPrefixRoundTripsAndRejectsDamage) {
    const Bytes oldData = Text(3000, 51);
    const Bytes newData = TextEdit(oldData, 52);
    for (bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "strong");
        ProgressMeter meter(Progress{});
        Bytes payload{5};
        ASSERT_EQ(EncodeLzmaPrefix(oldData, newData, quick, &meter, &payload), Status::kOk);
        EXPECT_LT(payload.size(), newData.size() / 10);
        Bytes out(newData.size());
        ASSERT_EQ(Decode(oldData, payload, out), Status::kOk);
        EXPECT_EQ(out, newData);
        // Matches reach into the old data: another old file of the same size gives other bytes.
        Bytes otherOld = oldData;
        std::reverse(otherOld.begin(), otherOld.end());
        const Status other = Decode(otherOld, payload, out);
        EXPECT_TRUE(other == Status::kCorrupt || out != newData);

        ExpectCutsAndFlipsFailCleanly(oldData, payload, newData.size(), 53);
        Bytes shortOut(newData.size() - 1), longOut(newData.size() + 1);
        EXPECT_EQ(Decode(oldData, payload, shortOut), Status::kCorrupt);
        EXPECT_EQ(Decode(oldData, payload, longOut), Status::kCorrupt);
        Bytes longer = payload;
        longer.push_back(0);
        EXPECT_EQ(Decode(oldData, longer, out), Status::kCorrupt) << "trailing byte";
        for (uint8_t coder : {uint8_t{0}, uint8_t{5}, uint8_t{226}, uint8_t{254}, uint8_t{255}}) {
            Bytes m = payload;
            m[1] = coder;  // no LZMA coder at all, or (5) another lc than the stream was made with
            const Status s = Decode(oldData, m, out);
            EXPECT_TRUE(s == Status::kCorrupt || (coder == 5 && s == Status::kOk)) << int{coder};
        }
        EXPECT_EQ(Decode(oldData, Bytes{5}, out), Status::kCorrupt) << "no coder byte";
    }
    // At the size limit and one byte beyond it: a payload made for tiny data is refused, not
    // decoded with a dictionary past the limit, and the encoder refuses to make one.
    const Bytes tinyOld(16, 'a'), tinyNew(64, 'a');
    ProgressMeter meter(Progress{});
    Bytes payload{5};
    ASSERT_EQ(EncodeLzmaPrefix(tinyOld, tinyNew, false, &meter, &payload), Status::kOk);
    Bytes out(tinyNew.size());
    ASSERT_EQ(Decode(tinyOld, payload, out), Status::kOk);
    Bytes bigOld(kLzmaPrefixUpTo - tinyNew.size(), 'a');
    ASSERT_EQ(Decode(bigOld, payload, out), Status::kOk) << "within the limit";
    bigOld.push_back('a');
    EXPECT_EQ(Decode(bigOld, payload, out), Status::kCorrupt) << "one byte beyond the limit";
    Bytes none{5};
    EXPECT_EQ(EncodeLzmaPrefix(bigOld, tinyNew, false, &meter, &none), Status::kOutOfMemory);
    EXPECT_EQ(none, Bytes{5});
}

// Old data of records that open with the same text and end differently: the fast matcher must
// find the one record the new data copies whole, not only a copy of the common opening.
TEST(DeltaCoreMatcher, HashIndexFindsLongMatchBehindCommonText) {
    struct Case {
        size_t common;
        size_t unique;
    };
    for (Case c : {Case{40, 201}, Case{100, 203}, Case{300, 301}}) {
        SCOPED_TRACE(c.common);
        const Bytes head = Random(c.common, 7);
        Bytes oldData;
        size_t target = 0;
        for (uint32_t r = 0; r < 200; ++r) {
            if (r == 120) target = oldData.size();
            Bytes tail = Random(c.unique, 100 + r);
            oldData.insert(oldData.end(), head.begin(), head.end());
            oldData.insert(oldData.end(), tail.begin(), tail.end());
        }
        const size_t recordLen = c.common + c.unique;
        Bytes newData(oldData.begin() + static_cast<ptrdiff_t>(target),
                      oldData.begin() + static_cast<ptrdiff_t>(target + recordLen));
        HashIndex index;
        ProgressMeter meter(Progress{});
        ASSERT_EQ(index.Build(oldData, &meter), Status::kOk);
        Match m = index.Find(newData, 0, 0);
        EXPECT_EQ(m.len, recordLen);
        EXPECT_EQ(m.oldPos, target);
    }
}

// The thorough matcher sorts its index in parts: a match is found in whichever part holds it,
// whatever part the hint points into, and a match that runs across a part boundary keeps its
// whole length. A sparse shape finds it from its first indexed position on.
TEST(DeltaCoreMatcher, SuffixIndexFindsMatchesInAnyPartAndAcrossBoundaries) {
    const size_t part = SuffixShape{}.partSize;
    const Bytes oldData = Random(2 * part + 5000, 31);
    for (SuffixShape shape : {SuffixShape{}, SuffixShape{size_t{8} << 20, 8}}) {
        SCOPED_TRACE(shape.step);
        SuffixIndex index;
        ProgressMeter meter(Progress{});
        ASSERT_EQ(index.Build(oldData, shape, uint64_t{1} << 30, &meter), Status::kOk);
        struct Case {
            size_t oldPos;
            size_t len;
            size_t hint;
        };
        for (Case c : {Case{1000, 500, 2 * part}, Case{2 * part + 10, 3000, 0},
                       Case{part - 203, 4000, part + 100}, Case{2 * part - 13, 40, 0}}) {
            SCOPED_TRACE(c.oldPos);
            Bytes newData(oldData.begin() + static_cast<ptrdiff_t>(c.oldPos),
                          oldData.begin() + static_cast<ptrdiff_t>(c.oldPos + c.len));
            newData.push_back(static_cast<uint8_t>(oldData[c.oldPos + c.len] + 1));
            const size_t from = (shape.step - c.oldPos % shape.step) % shape.step;
            const Match m = index.Find(newData, from, c.hint);
            EXPECT_EQ(m.oldPos, c.oldPos + from);
            EXPECT_EQ(m.len, c.len - from);
        }
    }
}

// Runs `body` with the calling thread (and so the encoder's worker count) limited to `cores`
// cores where the platform lets a test do that.
template <class Body>
void OnCores(size_t cores, Body body) {
#if defined(__linux__)
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && static_cast<size_t>(taken) < cores; ++c) {
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &few);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
    body();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
#else
    (void)cores;
    body();
#endif
}

// Segments whose seed points at the wrong one of two copies are covered again from where their
// predecessor ended, on a thread with nothing else left to do while the first covering of the
// segment may still run. Whatever the threads, the covers are those of covering again after
// every first covering is done, which is what one thread does.
TEST(DeltaCoreCovers, CoveringAgainAheadGivesTheCoversOfCoveringAgainAfter) {
    // Old: a block of records and an edited copy of it; new: the copy edited again, then the
    // first block edited. Segment seeds see both copies match and may take either.
    const Bytes block = Records(300000, 51);
    Bytes oldData = block;
    const Bytes copy = Edit(block, 52);
    oldData.insert(oldData.end(), copy.begin(), copy.end());
    Bytes newData = Edit(ShiftRecords(copy), 53);
    const Bytes tail = Edit(block, 54);
    newData.insert(newData.end(), tail.begin(), tail.end());
    SuffixIndex index;
    ProgressMeter meter(Progress{});
    ASSERT_EQ(index.Build(oldData, SuffixShape{size_t{1} << 20, 2}, UINT64_MAX, &meter),
              Status::kOk);
    std::vector<Cover> alone;
    OnCores(1, [&] {
        ASSERT_EQ(BuildCovers(oldData, newData, index, CoverParams{}, &meter, &alone), Status::kOk);
    });
    ASSERT_FALSE(alone.empty());
    // Every segment carries on along the copy the one before it followed.
    auto diagonal = [](const Cover &c) {
        return static_cast<int64_t>(c.oldPos) - static_cast<int64_t>(c.newPos);
    };
    for (size_t b = SuffixIndex{}.CoverSegment(); b < newData.size();
         b += SuffixIndex{}.CoverSegment()) {
        SCOPED_TRACE(b);
        auto next =
            std::find_if(alone.begin(), alone.end(), [b](const Cover &c) { return c.newPos >= b; });
        ASSERT_TRUE(next != alone.begin() && next != alone.end());
        EXPECT_LE(std::abs(diagonal(*next) - diagonal(*std::prev(next))), 256);
    }
    for (size_t cores : {size_t{2}, size_t{4}, SIZE_MAX, SIZE_MAX}) {
        SCOPED_TRACE(cores);
        std::vector<Cover> together;
        OnCores(cores, [&] {
            ASSERT_EQ(BuildCovers(oldData, newData, index, CoverParams{}, &meter, &together),
                      Status::kOk);
        });
        EXPECT_TRUE(together == alone);
    }
}

// The strong stage packs further only the candidates that may still win at the rates the
// leader's streams shrank at: one is left out only when it stays behind by more than the slack.
TEST(DeltaCoreCovers, CandidateFallsBehindOnlyWhenTheLeadersGainsCannotBringItLevel) {
    constexpr uint64_t kBig = uint64_t{4} << 20;
    struct Case {
        const char *what;
        uint64_t total, raw;
        std::vector<StreamGain> streams;
        uint64_t best;
        bool behind;
    };
    const Case cases[] = {
        {"far behind at the leader's 10 %", 1000000, kBig, {{900000, 1000, 900}}, 800000, true},
        {"a big stream's 20 % brings it below",
         1000000,
         kBig,
         {{800000, 1000, 800}},
         950000,
         false},
        // 1,000,000 less 100,000 of gain against 898,000 + 100,000 / 32.
        {"within the slack of the gain", 1000000, kBig, {{1000000, 1000, 900}}, 898000, false},
        {"just beyond the slack", 1000000, kBig, {{1000000, 1000, 900}}, 896000, true},
        {"gains on two streams add up",
         1000000,
         kBig,
         {{500000, 100, 80}, {400000, 10, 8}},
         850000,
         false},
        {"small candidates are always packed",
         1000000,
         kBig / 8,
         {{900000, 1000, 900}},
         500000,
         false},
        {"a leader stream that grew tells nothing",
         1000000,
         kBig,
         {{900000, 900, 1000}},
         500000,
         false},
        {"an empty leader stream tells nothing", 1000000, kBig, {{900000, 0, 0}}, 500000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FallsBehind(c.total, c.raw, c.streams, c.best), c.behind);
    }
}

// Whatever their order, of candidates whose payloads differ clearly the one that packs smallest
// alone is chosen, and packed as alone: the leader (first packed further) and the rest alike.
TEST(DeltaCoreCovers, SmallestCandidateIsChosenAndPackedAsAlone) {
    const Bytes oldData = Records(300000, 61);
    Bytes newData = oldData;
    for (size_t i = 0; i < newData.size(); i += 997) newData[i] = static_cast<uint8_t>(i >> 3);
    // Covers of the first 55 % and of the first 54.5 %, the rest literals: close enough for both
    // to be packed further after the first round, far enough apart for the second to be left
    // out once the first is.
    const size_t n = newData.size();
    const std::vector<Cover> most = {{0, 0, n / 1000 * 550}};
    const std::vector<Cover> less = {{0, 0, n / 1000 * 545}};
    CoverEncoding encoding;
    encoding.references = false;
    Bytes alone[2];
    ASSERT_EQ(EncodeCovers(oldData, newData, most, encoding, {}, &alone[0]), CoverResult::kOk);
    ASSERT_EQ(EncodeCovers(oldData, newData, less, encoding, {}, &alone[1]), CoverResult::kOk);
    ASSERT_LT(alone[0].size(), alone[1].size());
    for (bool mostFirst : {true, false}) {
        SCOPED_TRACE(mostFirst);
        std::vector<const std::vector<Cover> *> candidates = {&most, &less};
        if (!mostFirst) std::swap(candidates[0], candidates[1]);
        MemoryGate gate(uint64_t{1} << 30);
        size_t chosen = 9;
        bool allFit = false;
        Bytes out;
        ASSERT_EQ(EncodeSmallestCovers(oldData, newData, candidates, encoding, {}, &chosen, &allFit,
                                       &out, &gate),
                  CoverResult::kOk);
        EXPECT_EQ(chosen, mostFirst ? 0u : 1u);
        EXPECT_TRUE(allFit);
        EXPECT_TRUE(out == alone[0]);
    }
}

// A matcher's searches with the covers built in shorter segments, so that small inputs make
// many segments to cover again.
class ShortSegments final : public Matcher {
  public:
    ShortSegments(const Matcher &inner, size_t segment) : inner_(inner), segment_(segment) {}
    Match Find(std::span<const uint8_t> newData, size_t pos, size_t hint) const override {
        return inner_.Find(newData, pos, hint);
    }
    size_t CoverSegment() const override { return segment_; }

  private:
    const Matcher &inner_;
    size_t segment_;
};

// A segment covered again takes the rest of its earlier covering from where the two meet in the
// same state: its covers are exactly those of covering it again to its end, for both matchers
// and every setting, on data whose segments often start on the wrong copy, on one thread and on
// many. Records give covers broken every few bytes, text long covers and literals, pieces
// taken in turn from a few places covers whose cost hangs on the history of positions.
TEST(DeltaCoreCovers, CoveringAgainThatJoinsItsEarlierCoveringGivesTheSameCovers) {
    struct Case {
        const char *name;
        Bytes oldData;
        Bytes newData;
    };
    // Old: a block and an edited copy of it; new: the copy edited again, then the block edited:
    // seeds see both copies match.
    auto twoCopies = [](const char *name, const Bytes &block) {
        Case c{name, block, {}};
        const Bytes copy = Edit(block, 63);
        c.oldData.insert(c.oldData.end(), copy.begin(), copy.end());
        c.newData = Edit(ShiftRecords(copy), 64);
        const Bytes tail = Edit(block, 65);
        c.newData.insert(c.newData.end(), tail.begin(), tail.end());
        return c;
    };
    // New data spelled from short pieces of the old taken in turn from a few places, each going
    // on where it last left off, a byte changed now and then: the covers jump back and forth
    // between diagonals that the history of positions makes cheap or dear, and a segment's
    // covering ends on another diagonal than the one it joins on.
    auto interleaved = [](uint32_t seed) {
        Case c{"interleaved", Random(400000, seed), {}};
        std::mt19937 rng(seed);
        std::vector<size_t> at;
        for (size_t s = 0; s < 6; ++s) at.push_back(rng() % 300000);
        while (c.newData.size() < 250000) {
            size_t &from = at[rng() % at.size()];
            const size_t len = 20 + rng() % 400;
            c.newData.insert(c.newData.end(), c.oldData.begin() + static_cast<ptrdiff_t>(from),
                             c.oldData.begin() + static_cast<ptrdiff_t>(from + len));
            c.newData.back() = static_cast<uint8_t>(c.newData.back() + 1);
            from = (from + len + rng() % 3) % 300000;
        }
        return c;
    };
    const Case cases[] = {twoCopies("records", Records(60000, 61)),
                          twoCopies("text", Text(12000, 62)), interleaved(66)};
    CoverParams far;
    far.minMatch = 16;
    far.nearBits = 4;
    far.farPerBit = 2;
    CoverParams tight;
    tight.window = 8;
    CoverParams dear;
    dear.nearBits = 1;
    dear.farPerBit = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes &oldData = c.oldData;
        const Bytes &newData = c.newData;
        HashIndex hash;
        SuffixIndex suffix;
        ProgressMeter meter(Progress{});
        ASSERT_EQ(hash.Build(oldData, &meter), Status::kOk);
        ASSERT_EQ(suffix.Build(oldData, SuffixShape{}, UINT64_MAX, &meter), Status::kOk);
        for (const Matcher *inner :
             {static_cast<const Matcher *>(&hash), static_cast<const Matcher *>(&suffix)}) {
            const ShortSegments matcher(*inner, size_t{16} << 10);
            for (const CoverParams &params : {CoverParams{}, far, tight, dear}) {
                SCOPED_TRACE(params.minMatch + params.window + params.nearBits);
                std::vector<Cover> whole;
                ASSERT_EQ(BuildCovers(oldData, newData, matcher, params, &meter, &whole, false),
                          Status::kOk);
                ASSERT_FALSE(whole.empty());
                for (size_t cores : {size_t{1}, SIZE_MAX}) {
                    std::vector<Cover> joined;
                    OnCores(cores, [&] {
                        ASSERT_EQ(BuildCovers(oldData, newData, matcher, params, &meter, &joined),
                                  Status::kOk);
                    });
                    EXPECT_TRUE(joined == whole) << cores << " cores";
                }
            }
        }
    }
}

// How many parts sort at the same time follows the memory given; what the index finds does not:
// parts sorted one at a time (no memory to spare) and all at once give the same covers.
TEST(DeltaCoreMatcher, SuffixIndexFindsTheSameWhateverMemoryItSortsIn) {
    const Bytes oldData = Records(80000, 43);
    const Bytes newData = Edit(ShiftRecords(oldData), 44);
    const SuffixShape shape{size_t{32} << 10, 2};
    ASSERT_GT(shape.Parts(oldData.size()), 8u);
    std::vector<std::vector<Cover>> found;
    for (uint64_t memory : {uint64_t{1}, 3 * shape.SortMemory(oldData.size()), UINT64_MAX}) {
        SCOPED_TRACE(memory);
        SuffixIndex index;
        ProgressMeter meter(Progress{});
        ASSERT_EQ(index.Build(oldData, shape, memory, &meter), Status::kOk);
        found.emplace_back();
        ASSERT_EQ(BuildCovers(oldData, newData, index, CoverParams{}, &meter, &found.back()),
                  Status::kOk);
        EXPECT_FALSE(found.back().empty());
        EXPECT_TRUE(found.back() == found.front());
    }
}

// The index takes the densest shape whose memory, sorting included, fits what it is given, and
// the sparsest when nothing does; sparser shapes take less.
TEST(DeltaCoreMatcher, SuffixShapeFitsTheMemoryGiven) {
    struct Case {
        size_t oldSize;
        uint64_t memory;
        size_t step;
    };
    const size_t mib = size_t{1} << 20;
    for (Case c :
         {Case{10 * mib, 200 * mib, 1}, Case{100 * mib, 2000 * mib, 1},
          Case{100 * mib, 300 * mib, 2}, Case{100 * mib, 200 * mib, 3},
          Case{100 * mib, 130 * mib, 4}, Case{100 * mib, 110 * mib, 8}, Case{100 * mib, 1, 16}}) {
        SCOPED_TRACE(c.memory);
        const SuffixShape shape = SuffixShape::Fitting(c.oldSize, c.memory);
        EXPECT_EQ(shape.step, c.step);
        if (c.step < 16) {
            EXPECT_LE(shape.IndexMemory(c.oldSize) + shape.SortMemory(c.oldSize), c.memory);
        }
    }
    EXPECT_LT((SuffixShape{size_t{8} << 20, 4}.IndexMemory(100 * mib)),
              (SuffixShape{size_t{16} << 20, 1}.IndexMemory(100 * mib)) / 3);
}

// Covers from a sparse index still find the copies a dense one finds: the payload round-trips
// and stays close to the dense index's.
TEST(DeltaCoreMatcher, SparseSuffixIndexGivesNearlyTheDenseCovers) {
    const Bytes oldData = Records(150000, 41);
    const Bytes newData = Edit(ShiftRecords(oldData), 42);
    std::vector<size_t> sizes;
    // Every 3rd position, in many small parts, as well: a step that is not a power of two.
    for (SuffixShape shape :
         {SuffixShape{}, SuffixShape{size_t{8} << 20, 4}, SuffixShape{size_t{96} << 10, 3}}) {
        SCOPED_TRACE(shape.step);
        SuffixIndex index;
        ProgressMeter meter(Progress{});
        ASSERT_EQ(index.Build(oldData, shape, 1, &meter), Status::kOk);
        std::vector<Cover> covers;
        ASSERT_EQ(BuildCovers(oldData, newData, index, CoverParams{}, &meter, &covers),
                  Status::kOk);
        Bytes body;
        ASSERT_EQ(EncodeCovers(oldData, newData, covers, CoverEncoding{}, {}, &body),
                  CoverResult::kOk);
        Bytes out(newData.size());
        ASSERT_EQ(Decode(oldData, body, out), Status::kOk);
        EXPECT_TRUE(out == newData);
        sizes.push_back(body.size());
    }
    for (size_t k = 1; k < sizes.size(); ++k) EXPECT_LE(sizes[k], sizes[0] + sizes[0] / 10);
}

// A scratch array cut short keeps every element before the cut, whatever page the cut falls in
// (the pages given back are only those wholly after it), also once moved, and can be taken again.
TEST(DeltaCoreScratch, ShrunkArrayKeepsWhatComesBeforeTheCut) {
    for (size_t keep : {size_t{0}, size_t{1}, size_t{4095}, size_t{4097}, size_t{3 * 4096 + 5},
                        size_t{5 * 4096 - 1}}) {
        SCOPED_TRACE(keep);
        HugeBuffer<uint8_t> block;
        block.Allocate(5 * 4096 + 100);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
        block.Shrink(keep);
        ASSERT_EQ(block.size(), keep);
        HugeBuffer<uint8_t> moved = std::move(block);
        EXPECT_TRUE(block.empty());
        for (size_t i = 0; i < keep; ++i) {
            ASSERT_EQ(moved[i], static_cast<uint8_t>(i * 7 + 1)) << i;
        }
        moved.Shrink(keep + 1);  // not longer than it is
        EXPECT_EQ(moved.size(), keep);
        moved.Allocate(3);
        moved[2] = 9;
        EXPECT_EQ(moved[2], 9);
    }
}

// The entropy stage's tasks share memory through a gate: one task always runs, the others get
// memory in the order they asked for it (a short task that would fit does not pass a long one
// that waits), and a stopped wait gives up without taking any.
TEST(DeltaCoreGate, AdmitsInOrderAlwaysLetsOneRunAndGivesUpOnStop) {
    MemoryGate gate(10);
    const std::atomic<bool> go{false};
    ASSERT_TRUE(gate.Take(8, go));
    auto task = [&](uint64_t bytes) {
        ASSERT_TRUE(gate.Take(bytes, go));
        gate.Give(bytes);
    };
    std::thread big(task, 5);
    while (gate.Waiting() < 1) std::this_thread::yield();
    std::thread small(task, 2);  // fits beside the 8 held, but asked after the 5
    while (gate.Waiting() < 2) std::this_thread::yield();
    // Both decided to wait: the small one did not pass the big one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gate.Waiting(), 2u);
    gate.Give(8);
    big.join();
    small.join();
    EXPECT_EQ(gate.Waiting(), 0u);

    // More than the capacity: admitted when nothing else runs.
    ASSERT_TRUE(gate.Take(100, go));
    // Held memory (shared data) leaves less for tasks; a stopped wait returns empty-handed.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
    });
    EXPECT_FALSE(gate.Take(1, stop));
    stopper.join();
    gate.Give(100);
    gate.Hold(9);
    ASSERT_TRUE(gate.Take(5, go));  // no task runs: admitted over the capacity
    gate.Give(5);
    gate.Release(9);
    // Strict: a task that does not fit waits even alone, until the gate turns lax.
    gate.SetStrict(true);
    std::atomic<bool> admitted{false};
    std::thread strictTask([&] {
        ASSERT_TRUE(gate.Take(12, go));
        admitted = true;
        gate.Give(12);
    });
    while (gate.Waiting() < 1) std::this_thread::yield();
    EXPECT_FALSE(admitted.load());
    gate.SetStrict(false);
    strictTask.join();
    EXPECT_TRUE(admitted.load());
}

Bytes ReadFile(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DeltaCoreCorpus, RealPairRoundTrips) {
    const char *dir = std::getenv("NOL_CORPUS_DIR");
    std::filesystem::path base = dir ? dir : "/work/corpus";
    if (!std::filesystem::exists(base / "ciu-near.old")) GTEST_SKIP() << "no corpus at " << base;
    Bytes oldData = ReadFile(base / "ciu-near.old");
    Bytes newData = ReadFile(base / "ciu-near.new");
    for (Combo c : kCombos) {
        Bytes payload = EncodeOrFail(oldData, newData, c);
        Bytes out(newData.size());
        ASSERT_EQ(Decode(oldData, payload, out), Status::kOk);
        EXPECT_TRUE(out == newData);
        EXPECT_LT(payload.size(), 2000u);
    }
}

}  // namespace
}  // namespace nol::delta
