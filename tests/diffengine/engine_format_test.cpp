// The difference-file format in memory: what a build writes an apply reads back exactly; damage
// anywhere gives the corrupt code; a hostile header with a valid checksum is refused before it
// can steer an allocation or a path; the old file is checked before the payload is decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/checked_reader.h"
#include "diffengine/format/difference_apply.h"
#include "diffengine/format/difference_build.h"
#include "diffengine/format/difference_file.h"
#include "diffengine/format/file_io.h"
#include "platform/temporary_file.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol::diff {
namespace {

using Bytes = std::vector<uint8_t>;
using rtpatch::ApplyCode;
using test::W;

// Output depends on the seed alone, as mt19937 is fixed by the C++ standard, so a failure repeats
// on every run. Each byte keeps the low 8 bits of one draw, hence a shorter result with the same
// seed is a prefix of a longer one.
Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// `base` with a few bytes overwritten and a run inserted, like a new release of a data file.
Bytes Edited(Bytes base, uint32_t seed) {
    // The positions come from `seed` and the inserted run from `seed + 1`, so the two streams
    // differ.
    std::mt19937 rng(seed);
    // The emptiness test keeps the modulo from dividing by zero. Two draws may hit the same
    // position, and the second XOR then restores the byte, so up to 8 bytes change, not exactly 8.
    for (int i = 0; i < 8 && !base.empty(); ++i) base[rng() % base.size()] ^= 0x5A;
    const Bytes insert = Random(300, seed + 1);
    // The run goes in at the midpoint, so everything behind it moves by 300 bytes: a base of
    // 200000 bytes gives 200300, with the second half starting at 100300 instead of 100000.
    base.insert(base.begin() + static_cast<std::ptrdiff_t>(base.size() / 2), insert.begin(),
                insert.end());
    return base;
}

// Both callers and edits depend on this plain joining: the payload follows the header with no gap,
// so its start is exactly the header size.
Bytes Concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A whole difference file, as the build side writes it.
Bytes BuildFile(const Bytes &oldData, const Bytes &newData, uint32_t options = 0x205,
                const String &entry = W("a.ptn;b.ptn")) {
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. After a failed build the bytes are still joined and returned, and
    // the calling test goes on with them.
    DifferenceHeader header;
    Bytes payload;
    EXPECT_EQ(BuildDifference(entry, W("~ro_old.ptn"), W("~rn_new.ptn"), oldData, newData, options,
                              {}, &header, &payload),
              BuildStatus::kOk);
    return Concat(EncodeHeader(header), payload);
}

// The input must hold at least kPrefixBytes, since `first` on a shorter span is undefined. The
// size comes from the file's own prefix, so it follows any edit that keeps that field right.
uint32_t HeaderSize(const Bytes &file) {
    uint32_t size = 0;
    EXPECT_EQ(ReadPrefix(std::span(file).first(kPrefixBytes), &size), ParseStatus::kOk);
    return size;
}

// Recomputes the header checksum after a test changed header bytes on purpose.
void Reseal(Bytes *file) {
    // The size field must already be right when this runs, because it decides both which bytes are
    // summed and where the sum is stored.
    const uint32_t size = HeaderSize(*file);
    const uint64_t sum = Checksum64(std::span(*file).first(size - kHeaderChecksumBytes));
    // The low 32 bits of the 64-bit sum go into the last four header bytes, lowest byte first.
    // With a header of 100 bytes they land at 96 to 99, and the sum covers the bytes before them.
    for (int i = 0; i < 4; ++i) (*file)[size - 4 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

// Replaces `count` header bytes at `offset` with `bytes`, keeps the (one-byte) header size
// right and reseals.
void Splice(Bytes *file, size_t offset, size_t count, const Bytes &bytes) {
    // A failed ASSERT here leaves only this function, not the test that called it. Below 0x80 the
    // size is a single varint byte, which is what makes the plain addition further down valid.
    ASSERT_LT((*file)[5], 0x80) << "the fixture's header size takes one byte";
    // Erase and insert may change the length, which moves the payload along. Putting three bytes
    // in place of two turns a header size of 100 into 101.
    file->erase(file->begin() + static_cast<std::ptrdiff_t>(offset),
                file->begin() + static_cast<std::ptrdiff_t>(offset + count));
    file->insert(file->begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin(), bytes.end());
    (*file)[5] = static_cast<uint8_t>((*file)[5] + bytes.size() - count);
    // An edit that lifts the size to 0x80 would set the continuation bit, and the byte would no
    // longer read as the size. This has to be known before Reseal reads it back.
    ASSERT_LT((*file)[5], 0x80);
    Reseal(file);
}

// The name appears only in the failure trace; the two contents may each be empty.
struct RoundTripCase {
    const char *name;
    Bytes oldData;
    Bytes newData;
};

// The four words are the valid ones checked in OptionsWordSelectsTheSwitches, so each matcher
// setting is paired with each entropy setting for each kind of content.
TEST(EngineFormat, EveryOptionsWordReproducesTheNewContent) {
    const Bytes base = Random(200000, 1);
    const std::vector<RoundTripCase> cases = {
        {"both empty", {}, {}},
        {"from empty", {}, Random(1000, 2)},
        {"to empty", Random(1000, 3), {}},
        {"one byte", {7}, {8}},
        {"identical", base, base},
        {"unrelated", Random(50000, 4), Random(60000, 5)},
        {"edited", base, Edited(base, 6)},
    };
    for (const auto &c : cases) {
        for (uint32_t options : {0u, 5u, 0x200u, 0x205u}) {
            SCOPED_TRACE(std::string(c.name) + " options " + std::to_string(options));
            const Bytes file = BuildFile(c.oldData, c.newData, options);
            // The output starts filled so that a result which should be empty proves that apply
            // replaces old contents instead of appending to them or leaving them.
            Bytes rebuilt = {1, 2, 3};
            ASSERT_EQ(ApplyInMemory(file, c.oldData, &rebuilt), ApplyCode::kOk);
            EXPECT_EQ(rebuilt, c.newData);
        }
    }
}

TEST(EngineFormat, HeaderFieldsSurviveEncoding) {
    // The header is encoded without any payload behind it: ParseHeader judges the header bytes
    // alone, while the match with the real file length is left to the in-memory operations.
    DifferenceHeader header;
    header.options = 0x200;
    // Every field at its longest: names of 3-byte characters, sizes at their bounds.
    header.entryName = String(kMaxEntryNameUnits, NolChar(0x20AC));
    // U+FFFD also takes three UTF-8 bytes, the most one UTF-16 unit can need: a surrogate pair
    // takes four bytes, but for two units.
    header.oldName = String(kMaxFileNameUnits, NolChar(0xFFFD));
    header.oldSize = kMaxContentSize;
    header.oldHash = StrongHash(Random(10, 7));
    header.newName = String(kMaxFileNameUnits, NolChar(0x20AC));
    header.newSize = kMaxContentSize;
    header.newHash = StrongHash(Random(10, 8));
    header.payloadSize = kMaxPayloadSize;
    // Eight different bytes, so a swapped byte order or a value cut to 32 bits would show in the
    // comparison.
    header.payloadChecksum = 0x0123456789ABCDEF;
    const Bytes bytes = EncodeHeader(header);
    // Equality, not just an upper bound: if a field grows or a limit changes, kMaxHeaderBytes has
    // to change with it or this fails.
    ASSERT_EQ(bytes.size(), kMaxHeaderBytes);

    DifferenceHeader parsed;
    ASSERT_EQ(ParseHeader(bytes, &parsed), ParseStatus::kOk);
    EXPECT_EQ(parsed.options, header.options);
    EXPECT_EQ(parsed.entryName, header.entryName);
    EXPECT_EQ(parsed.oldName, header.oldName);
    EXPECT_EQ(parsed.oldSize, header.oldSize);
    EXPECT_EQ(parsed.oldHash, header.oldHash);
    EXPECT_EQ(parsed.newName, header.newName);
    EXPECT_EQ(parsed.newSize, header.newSize);
    EXPECT_EQ(parsed.newHash, header.newHash);
    EXPECT_EQ(parsed.payloadSize, header.payloadSize);
    EXPECT_EQ(parsed.payloadChecksum, header.payloadChecksum);
}

TEST(EngineFormat, ListingGivesTheEntryName) {
    // The names sit on the edges of the UTF-8 lengths: U+007F is the last one-byte character,
    // U+07FF the last with two, U+0800 and U+FFFF the first and last with three, and the emoji
    // takes four. An empty entry name is valid too.
    for (const char *name : {"x.ptn;é.ptn", "", "a€b😀.ptn", "\x7F\u07FF\u0800\uFFFF"}) {
        const Bytes file = BuildFile({1, 2}, {1, 2, 3}, 0, W(name));
        // Old text in the output shows that listing overwrites it, which matters most for the
        // empty name.
        String entry = W("stale");
        ASSERT_EQ(ListInMemory(file, &entry), ApplyCode::kOk) << name;
        EXPECT_EQ(entry, W(name));
    }
}

// The smallest header: an empty entry name and one-unit file names.
TEST(EngineFormat, ShortestHeaderHasTheLowerBound) {
    // Sizes are left at their defaults. The file names need one unit each because an empty one is
    // refused, while the entry name may stay empty.
    DifferenceHeader header;
    header.oldName = W("o");
    header.newName = W("n");
    const Bytes bytes = EncodeHeader(header);
    EXPECT_EQ(bytes.size(), kMinHeaderBytes);
    DifferenceHeader parsed;
    EXPECT_EQ(ParseHeader(bytes, &parsed), ParseStatus::kOk);
    EXPECT_EQ(parsed.newName, W("n"));
}

// Every prefix of a file, and the file with one byte more, is refused, in both operations.
TEST(EngineFormat, TruncatedOrExtendedFileIsCorrupt) {
    const Bytes oldData = Random(3000, 9);
    const Bytes file = BuildFile(oldData, Edited(oldData, 10));
    Bytes out;
    String entry;
    // Cuts run from the empty input to one byte short of the whole. Once the cut lies in the
    // payload the header is complete and its checksum holds, so the refusal has to come from
    // comparing the stored payload size with the bytes that remain.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        const std::span<const uint8_t> part(file.data(), cut);
        ASSERT_EQ(ApplyInMemory(part, oldData, &out), ApplyCode::kDiffCorrupt) << cut;
        // Listing returns only a name from the header, yet it too refuses a file whose payload is
        // cut.
        ASSERT_EQ(ListInMemory(part, &entry), ApplyCode::kDiffCorrupt) << cut;
        ASSERT_TRUE(out.empty());
    }
    Bytes longer = file;
    // The appended byte lies outside both checksummed areas; only the exact length comparison can
    // notice it.
    longer.push_back(0);
    EXPECT_EQ(ApplyInMemory(longer, oldData, &out), ApplyCode::kDiffCorrupt);
}

// A flipped bit anywhere gives the corrupt code (the version field: unsupported), never a
// mismatch report for an old file that is in fact right, and never a wrong new file.
TEST(EngineFormat, EveryBitFlipIsDetected) {
    const Bytes oldData = Random(2000, 11);
    const Bytes file = BuildFile(oldData, Edited(oldData, 12));
    for (size_t i = 0; i < file.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy for each bit keeps the damage to a single bit, with the old data right
            // throughout.
            Bytes damaged = file;
            damaged[i] ^= static_cast<uint8_t>(1 << bit);
            Bytes out;
            // The byte after the magic is the version, and it is judged before the header
            // checksum, or a flip there would read as corrupt. The options byte is judged after
            // it: a flip there gives corrupt, while the same kind of change under a valid checksum
            // gives unsupported.
            const ApplyCode expected =
                i == kMagic.size() ? ApplyCode::kUnsupportedVersion : ApplyCode::kDiffCorrupt;
            ASSERT_EQ(ApplyInMemory(damaged, oldData, &out), expected) << i << ":" << bit;
            ASSERT_TRUE(out.empty());
        }
    }
}

// Headers whose checksum is right but whose values are foreign: written with values out of
// bounds, or bytes changed and resealed.
TEST(EngineFormat, ResealedHeaderWithForeignValuesIsRefused) {
    // The length of 500 is part of the fixture: it needs a two-byte varint, which the splices of
    // the old size rely on.
    const Bytes oldData = Random(500, 13);
    DifferenceHeader header;
    Bytes payload;
    ASSERT_EQ(BuildDifference(W("a.ptn;b.ptn"), W("~ro_old.ptn"), W("~rn_new.ptn"), oldData,
                              Edited(oldData, 14), 0x205, {}, &header, &payload),
              BuildStatus::kOk);
    // This file is the unchanged base for each case; `header` and `payload` are kept as well, for
    // the edits that encode a new header.
    const Bytes good = Concat(EncodeHeader(header), payload);
    const size_t size = HeaderSize(good);
    // The fixture's layout: one-byte header size, options at 6, old size (500) at 7..8; the
    // three names of 11 bytes each, with their one-byte lengths, end the header.
    ASSERT_LT(size, 0x80u);
    // 500 is 3 * 128 + 116, so its varint is 0xF4 (116 with the continuation bit) followed by
    // 0x03.
    ASSERT_EQ(good[7], 0xF4);
    // Each name takes 12 bytes, one for its length and 11 for its text, so 36 bytes before the
    // checksum lies the entry name's length byte. The old name's text starts 13 bytes after that
    // and the new name's 25 bytes after.
    const size_t entryLength = size - kHeaderChecksumBytes - 3 * 12;
    const size_t oldNameBytes = entryLength + 12 + 1;
    const size_t newNameBytes = entryLength + 24 + 1;
    // A name edit that keeps its byte count, so that only the bytes' meaning is wrong.
    ASSERT_EQ(good[oldNameBytes - 1], 11);
    ASSERT_EQ(good[oldNameBytes], '~');

    using Edit = std::function<void(Bytes *)>;
    // EncodeHeader writes the checksum itself, so these edits need no Reseal. `header` and
    // `payload` are captured by reference and must outlive the returned edit; `change` is copied
    // because the parameter ends with this call. Each edit alters its own copy of the header.
    const auto withHeader = [&](auto change) -> Edit {
        return [&, change](Bytes *file) {
            DifferenceHeader foreign = header;
            change(&foreign);
            *file = Concat(EncodeHeader(foreign), payload);
        };
    };
    // Everything is captured by value, since the parameters are gone by the time the edit runs.
    const auto spliced = [](size_t offset, size_t count, Bytes bytes) -> Edit {
        return [=](Bytes *file) { Splice(file, offset, count, bytes); };
    };
    // The header size is read before the checksum: refused with or without a seal.
    const auto sizeField = [](Bytes bytes) -> Edit {
        // Byte 5 is replaced without a new checksum. 0xC3 0x8C 0x06 reads as 67 + 12 * 128 + 6 *
        // 16384 = 99907, above the bound, and 0x80 | 60 followed by 0 spells 60 with a needless
        // second byte.
        return [=](Bytes *file) {
            file->erase(file->begin() + 5);
            file->insert(file->begin() + 5, bytes.begin(), bytes.end());
        };
    };
    // An edit changes a copy of the good file in place, and both apply and listing must then
    // return the expected code.
    struct Case {
        const char *name;
        Edit edit;
        ApplyCode expected;
    };
    // Among the entry lengths, 0xB0 0xEA 0x01 reads as 30000 and the five-byte form as 2^32 - 1. A
    // length of 1 takes just "a", so the following '.' (46) is read as the old name's length, with
    // only 33 bytes left. In the name cases, 0xC0 0xAE is a two-byte '.', 0xED 0xA0 0x80 is U+D800
    // and 0xF4 0x90 0x80 0x80 is U+110000.
    const std::vector<Case> cases = {
        {"version 1", [](Bytes *f) { (*f)[4] = 1; }, ApplyCode::kUnsupportedVersion},
        {"version 3", [](Bytes *f) { (*f)[4] = 3; }, ApplyCode::kUnsupportedVersion},
        {"unknown option bit", spliced(6, 1, {0x07}), ApplyCode::kUnsupportedVersion},
        {"high option bit", spliced(6, 1, {0x80}), ApplyCode::kUnsupportedVersion},
        {"header size below bound", sizeField({58}), ApplyCode::kDiffCorrupt},
        {"header size beyond bound", sizeField({0xC3, 0x8C, 0x06}), ApplyCode::kDiffCorrupt},
        {"header size not minimal", sizeField({0x80 | 60, 0}), ApplyCode::kDiffCorrupt},
        {"old size beyond bound",
         withHeader([](DifferenceHeader *h) { h->oldSize = kMaxContentSize + 1; }),
         ApplyCode::kDiffCorrupt},
        // The size fields are shifted, not misread, by a longer form.
        {"old size not minimal", spliced(7, 2, {0xF4, 0x83, 0x00}), ApplyCode::kDiffCorrupt},
        {"old size of six bytes", spliced(7, 2, {0xF4, 0x83, 0x80, 0x80, 0x80, 0x00}),
         ApplyCode::kDiffCorrupt},
        {"new size beyond bound",
         withHeader([](DifferenceHeader *h) { h->newSize = uint64_t{1} << 40; }),
         ApplyCode::kDiffCorrupt},
        {"payload size beyond bound",
         withHeader([](DifferenceHeader *h) { h->payloadSize = ~uint64_t{0}; }),
         ApplyCode::kDiffCorrupt},
        {"payload size beyond file",
         withHeader([](DifferenceHeader *h) { h->payloadSize = 1000000; }),
         ApplyCode::kDiffCorrupt},
        {"payload checksum", withHeader([](DifferenceHeader *h) { h->payloadChecksum = 12345; }),
         ApplyCode::kDiffCorrupt},
        {"entry length beyond header", spliced(entryLength, 1, {0xB0, 0xEA, 0x01}),
         ApplyCode::kDiffCorrupt},
        {"entry length beyond bound", spliced(entryLength, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         ApplyCode::kDiffCorrupt},
        {"entry length short of the names", spliced(entryLength, 1, {1}), ApplyCode::kDiffCorrupt},
        {"a byte after the names", spliced(size - kHeaderChecksumBytes, 0, {'x'}),
         ApplyCode::kDiffCorrupt},
        {"entry with NUL byte", spliced(entryLength + 1, 1, {0}), ApplyCode::kDiffCorrupt},
        {"old name overlong form", spliced(oldNameBytes, 2, {0xC0, 0xAE}), ApplyCode::kDiffCorrupt},
        {"old name encoded surrogate", spliced(oldNameBytes, 3, {0xED, 0xA0, 0x80}),
         ApplyCode::kDiffCorrupt},
        {"old name beyond U+10FFFF", spliced(oldNameBytes, 4, {0xF4, 0x90, 0x80, 0x80}),
         ApplyCode::kDiffCorrupt},
        {"new name stray continuation", spliced(newNameBytes, 1, {0x80}), ApplyCode::kDiffCorrupt},
        {"new name cut sequence", spliced(newNameBytes + 10, 1, {0xE2}), ApplyCode::kDiffCorrupt},
        {"new name invalid lead", spliced(newNameBytes, 1, {0xF8}), ApplyCode::kDiffCorrupt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = good;
        c.edit(&file);
        // An edit that had no effect would leave a valid file; this stops such a case with a clear
        // cause instead of a puzzling wrong code.
        ASSERT_NE(file, good);
        Bytes out;
        String entry;
        EXPECT_EQ(ApplyInMemory(file, oldData, &out), c.expected);
        // Listing must fail in the payload checksum case as well, so it verifies the payload even
        // though it only returns the entry name.
        EXPECT_EQ(ListInMemory(file, &entry), c.expected);
        EXPECT_TRUE(out.empty());
    }
}

// A header written with names an apply must not join to its folder.
TEST(EngineFormat, HostileNamesAreRefused) {
    // The checksums are right in each case here, because EncodeHeader seals whatever names it is
    // given. Only the name rules on the reading side can refuse the file.
    const Bytes oldData = Random(500, 19);
    DifferenceHeader good;
    Bytes payload;
    ASSERT_EQ(BuildDifference(W("a.ptn"), W("~ro_old.ptn"), W("~rn_new.ptn"), oldData,
                              Edited(oldData, 20), 0, {}, &good, &payload),
              BuildStatus::kOk);
    // A pointer to member lets one table aim at any of the three name fields.
    struct Case {
        const char *name;
        String DifferenceHeader::*field;
        String value;
    };
    // The rules differ by field: an empty file name is refused, while an empty entry name is valid
    // elsewhere in these tests. A surrogate half alone, or a pair in the wrong order, has no valid
    // UTF-8 form.
    const std::vector<Case> cases = {
        {"old '..'", &DifferenceHeader::oldName, W("..")},
        {"new '..'", &DifferenceHeader::newName, W("..")},
        {"new climbing out", &DifferenceHeader::newName, W("..\\evil")},
        {"new with slash", &DifferenceHeader::newName, W("sub/evil")},
        {"new with drive", &DifferenceHeader::newName, W("C:evil")},
        {"old empty", &DifferenceHeader::oldName, W("")},
        {"old too long", &DifferenceHeader::oldName, String(kMaxFileNameUnits + 1, 'o')},
        {"entry with NUL", &DifferenceHeader::entryName, String(3, 0)},
        {"new with lone high surrogate", &DifferenceHeader::newName, String(1, NolChar(0xD800))},
        {"entry with lone low surrogate", &DifferenceHeader::entryName, String(2, NolChar(0xDC00))},
        {"old with swapped pair", &DifferenceHeader::oldName,
         String{NolChar('a'), NolChar(0xDC00), NolChar(0xD800)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DifferenceHeader header = good;
        header.*c.field = c.value;
        const Bytes file = Concat(EncodeHeader(header), payload);
        Bytes out;
        EXPECT_EQ(ApplyInMemory(file, oldData, &out), ApplyCode::kDiffCorrupt);
        EXPECT_TRUE(out.empty());
    }
}

TEST(EngineFormat, OldContentIsCheckedBeforeThePayload) {
    const Bytes oldData = Random(4000, 15);
    Bytes file = BuildFile(oldData, Edited(oldData, 16));
    // A payload that cannot decode: the old file is still reported first.
    const uint32_t headerSize = HeaderSize(file);
    // The header stays as it was, so its checksum and the old file's hash still hold, while the
    // payload no longer matches its own checksum.
    for (size_t i = headerSize; i < file.size(); ++i) file[i] = 0xFF;

    Bytes changed = oldData;
    // The size stays equal, so this difference can only be found through the hash; the copy that
    // is one byte shorter differs in size as well.
    changed[100] ^= 1;
    Bytes shorter(oldData.begin(), oldData.end() - 1);
    Bytes out;
    EXPECT_EQ(ApplyInMemory(file, changed, &out), ApplyCode::kOldMismatch);
    EXPECT_EQ(ApplyInMemory(file, shorter, &out), ApplyCode::kOldMismatch);
    // With the right old file the check moves on to the payload. Together the three results fix
    // the order: header, old content, payload.
    EXPECT_EQ(ApplyInMemory(file, oldData, &out), ApplyCode::kDiffCorrupt);
    EXPECT_TRUE(out.empty());
}

TEST(EngineFormat, GarbageIsCorrupt) {
    Bytes out;
    String entry;
    Bytes magicOnly(kMagic.begin(), kMagic.end());
    Bytes magicThenGarbage = Concat(magicOnly, Random(5000, 17));
    // The first random byte would be taken as the version and most likely give the unsupported
    // code. With the right version there, reading gets past that check and has to fail on the
    // garbage itself.
    magicThenGarbage[kMagic.size()] = kFormatVersion;
    for (const Bytes &file : {Bytes{}, Random(5000, 18), magicOnly, magicThenGarbage}) {
        EXPECT_EQ(ApplyInMemory(file, {}, &out), ApplyCode::kDiffCorrupt);
        EXPECT_EQ(ListInMemory(file, &entry), ApplyCode::kDiffCorrupt);
    }
}

TEST(EngineFormat, OptionsWordSelectsTheSwitches) {
    struct Case {
        uint32_t word;
        bool valid;
        bool thoroughMatcher;
        bool strongEntropy;
    };
    // Bits 1 and 4 are valid only together: 5 turns on strong entropy, while 1 or 4 alone is
    // refused. 0x200 turns on the thorough matcher independently. 0x207 is the valid 0x205 plus an
    // unknown bit.
    for (const Case &c : std::vector<Case>{{0, true, false, false},
                                           {5, true, false, true},
                                           {0x200, true, true, false},
                                           {0x205, true, true, true},
                                           {1, false, false, false},
                                           {4, false, false, false},
                                           {0x100, false, false, false},
                                           {0x207, false, false, false}}) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(IsValidOptionsWord(c.word), c.valid);
        // The switches are read only from words that passed the validity check; nothing is
        // expected of the conversion for other words.
        if (!c.valid) continue;
        const auto switches = SwitchesFromOptions(c.word);
        EXPECT_EQ(switches.thoroughMatcher, c.thoroughMatcher);
        EXPECT_EQ(switches.strongEntropy, c.strongEntropy);
    }
}

TEST(EngineFormat, StorableNames) {
    // Only the exact names "." and ".." are special, so "..." and "a..b" pass. The semicolon that
    // separates names inside an entry is an ordinary character here.
    for (const char *name : {"~ro_old.ptn", "a", "é €.ptn", "...", "a..b", "x;y"}) {
        EXPECT_TRUE(IsStorableFileName(W(name))) << name;
    }
    for (const char *name :
         {"", ".", "..", "a\\b", "a/b", "c:x", "a*", "a?", "a\"", "a<", "a>", "a|", "tab\t"}) {
        EXPECT_FALSE(IsStorableFileName(W(name))) << name;
    }
    // The emoji is the pair 0xD83D 0xDE00: whole it is accepted, and either half alone is refused.
    // The halves are built from units because valid UTF-8 text cannot express them.
    EXPECT_TRUE(IsStorableFileName(W("😀.ptn")));
    EXPECT_FALSE(IsStorableFileName(String(1, NolChar(0xD83D))));
    EXPECT_FALSE(IsStorableEntryName(String(1, NolChar(0xDE00))));
    EXPECT_TRUE(IsStorableFileName(String(kMaxFileNameUnits, 'n')));
    EXPECT_FALSE(IsStorableFileName(String(kMaxFileNameUnits + 1, 'n')));
}

TEST(EngineFormat, PathParts) {
    struct Case {
        const char *path;
        const char *folder;
        const char *name;
    };
    // The folder part keeps its closing separator or colon, so folder and name joined directly
    // give back the path. That keeps "C:" apart from "C:\", which is a different place on Windows,
    // and a path ending in a separator has an empty name.
    for (const Case &c : std::vector<Case>{{"C:\\tmp\\~ro_old.ptn", "C:\\tmp\\", "~ro_old.ptn"},
                                           {"\\tmp/x/update.dif", "\\tmp/x/", "update.dif"},
                                           {"update.dif", "", "update.dif"},
                                           {"C:update", "C:", "update"},
                                           {"\\tmp\\", "\\tmp\\", ""}}) {
        EXPECT_EQ(FolderPart(W(c.path)), W(c.folder)) << c.path;
        EXPECT_EQ(NamePart(W(c.path)), W(c.name)) << c.path;
    }
    // A backslash is added only where the folder lacks one. An empty folder adds nothing, as a
    // leading separator would turn a relative name into one at the root.
    EXPECT_EQ(JoinPath(W("\\tmp"), W("a")), W("\\tmp\\a"));
    EXPECT_EQ(JoinPath(W("\\tmp\\"), W("a")), W("\\tmp\\a"));
    EXPECT_EQ(JoinPath(W(""), W("a")), W("a"));
}

// A file put in place through a temporary file replaces its target only when complete: until
// then, and on every way out that does not move it, the target is untouched and nothing is left.
TEST(EngineFormat, TemporaryFilesReplaceTheirTargetOnlyWhenMoved) {
    namespace fs = std::filesystem;
    using platform::TemporaryFile;
    const test::TempDir dir;
    const fs::path target = dir / "target.bin";
    test::WriteFile(target, "old");
    const String folder = test::LibPath(dir.path().string());
    const String targetPath = test::LibPath(target.string());
    const Bytes content = {'n', 'e', 'w'};
    // Counting directory entries exposes leftovers under any name: 1 is the target alone, 2 means
    // a temporary file stands beside it.
    auto entries = [&] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir.path())) ++n;
        return n;
    };
    {
        // The inner scope matters: leaving it runs the destructor, which has to delete the
        // unfinished file before the next count.
        TemporaryFile file;
        ASSERT_TRUE(file.CreateIn(folder));
        ASSERT_TRUE(file.Write(content));
        EXPECT_EQ(entries(), 2u);
    }  // never finished nor moved
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(test::ReadFile(target), "old");
    {
        TemporaryFile file;
        ASSERT_TRUE(file.CreateIn(folder));
        ASSERT_TRUE(file.Write(content));
        EXPECT_FALSE(file.MoveTo(targetPath));  // still open for writing
        // Finish closes the file for writing, and a move is refused until then. The refused move
        // does no harm: the same object can still be finished and moved.
        ASSERT_TRUE(file.Finish());
        // With kNever an existing target makes the move fail and keeps its old content. The
        // temporary file survives that failure, so the default mode can replace the target right
        // after.
        EXPECT_FALSE(file.MoveTo(targetPath, TemporaryFile::Replace::kNever));
        EXPECT_EQ(test::ReadFile(target), "old");
        ASSERT_TRUE(file.MoveTo(targetPath));
        // After a move the object no longer owns a file, so its destructor must leave the new
        // target alone; the reads after the scope confirm this.
        EXPECT_FALSE(file.Exists());
    }
    EXPECT_EQ(test::ReadFile(target), "new");
    EXPECT_EQ(entries(), 1u);
    {
        TemporaryFile file;
        // The size is fixed at creation and the content is written through the mapping, so the
        // copy takes exactly four characters and leaves out the literal's terminating zero.
        ASSERT_TRUE(file.CreateMappedIn(folder, 4));
        std::copy_n("four", 4, file.MappedBytes().begin());
        ASSERT_TRUE(file.Finish());
        EXPECT_FALSE(file.Finish());  // nothing open any more
        ASSERT_TRUE(file.MoveTo(targetPath));
    }
    EXPECT_EQ(test::ReadFile(target), "four");
    EXPECT_EQ(entries(), 1u);
    // A name that is taken is never written through: the next one is tried.
    const String taken = platform::TemporaryPathIn(folder);
    {
        TemporaryFile first;
        // TemporaryPathIn only proposes a name and creates nothing, otherwise this first Create
        // would find the name in use.
        ASSERT_TRUE(first.Create(taken));
        TemporaryFile second;
        EXPECT_FALSE(second.Create(taken));
        // The object stays usable after its failed Create. Both files are dropped at the end of
        // the scope, which brings the count back to 1.
        ASSERT_TRUE(second.CreateIn(folder));
        EXPECT_NE(second.Path(), taken);
    }
    EXPECT_EQ(entries(), 1u);
}

// A whole-file read tells a missing file from one that cannot be read, and refuses a file above
// its limit before it allocates.
TEST(EngineFormat, WholeFileReadsGiveTheirReason) {
    const test::TempDir dir;
    test::WriteFile(dir / "four", "four");
    test::WriteFile(dir / "empty", "");
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char *name;
        uint64_t limit;
        ReadStatus status;
        size_t size;
    };
    // The limit is inclusive: four bytes pass with a limit of 4 and are too large with 3, and an
    // empty file passes with 0. A folder exists but has no content to read, so it counts as
    // failed, not missing.
    const Case cases[] = {
        {"four", 4, ReadStatus::kOk, 4},        {"four", 3, ReadStatus::kTooLarge, 0},
        {"empty", 0, ReadStatus::kOk, 0},       {"missing", 10, ReadStatus::kMissing, 0},
        {"folder", 10, ReadStatus::kFailed, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Seven bytes already in the buffer show that a successful read sets the size to the
        // file's own, including 0 for the empty file. After a failure the buffer is not examined.
        std::vector<uint8_t> bytes(7, 'x');
        const String path = test::LibPath((dir / c.name).string());
        EXPECT_EQ(ReadWholeFile(path, c.limit, &bytes), c.status);
        if (c.status == ReadStatus::kOk) {
            EXPECT_EQ(bytes.size(), c.size);
        }
    }
    std::vector<uint8_t> bytes;
    ASSERT_EQ(ReadWholeFile(test::LibPath((dir / "four").string()), 4, &bytes), ReadStatus::kOk);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "four");
}

TEST(EngineFormat, CheckedReaderRefusesLengthsBeyondTheInput) {
    // The first byte is the length 3, followed by exactly three bytes it can refer to.
    const Bytes bytes = {3, 'a', 'b', 'c'};
    CheckedReader reader(bytes);
    uint32_t length = 0;
    // The arguments are the highest count allowed and the bytes per item, so a count of 3 at 2
    // bytes each is refused. A refusal leaves the offset at 0, which is why the same length byte
    // can be read again below.
    EXPECT_FALSE(reader.ReadLength(100, 2, &length));  // 6 bytes needed, 3 remain
    EXPECT_EQ(reader.Offset(), 0u);
    EXPECT_FALSE(reader.ReadLength(2, 1, &length));  // above the limit
    EXPECT_EQ(reader.Offset(), 0u);
    EXPECT_TRUE(reader.ReadLength(3, 1, &length));
    EXPECT_EQ(length, 3u);
    std::span<const uint8_t> taken;
    // Adding this count to the offset of 1 would wrap to 0 in 64 bits and seem to fit, so the
    // count has to be compared with what remains. The next Take succeeds, so the refusal consumed
    // nothing.
    EXPECT_FALSE(reader.Take(~uint64_t{0}, &taken));
    EXPECT_TRUE(reader.Take(3, &taken));
    EXPECT_FALSE(reader.Take(1, &taken));
}

TEST(EngineFormat, VarintsAreShortestAndBounded) {
    struct Case {
        Bytes bytes;
        uint64_t limit;
        bool ok;
        uint64_t value;
    };
    // Each byte carries 7 bits, lowest group first, and its top bit says that more follow. 0x80
    // 0x01 is 128; four 0xFF and 0x07 give 2^31 - 1, four 0x80 and 0x08 give 2^31, one too many.
    // Nine bytes hold 63 bits, so a tenth may only be 1: 2 would need a 65th bit.
    const std::vector<Case> cases = {
        {{0}, 10, true, 0},
        {{0x7F}, 127, true, 127},
        {{0x80, 0x01}, 1000, true, 128},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, kMaxContentSize, true, kMaxContentSize},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, kMaxPayloadSize, true, kMaxPayloadSize},
        {{0x80, 0x80, 0x80, 0x80, 0x08}, kMaxContentSize, false, 0},     // above the limit
        {{0x80, 0x00}, 1000, false, 0},                                  // not the shortest form
        {{0x80, 0x80}, 1000, false, 0},                                  // cut
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, ~uint64_t{0}, false, 0},  // six bytes
        // The same rule up to 64 bits, for a limit that allows them.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, ~uint64_t{0}, true, uint64_t{1} << 35},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, kMaxPayloadSize, false, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         ~uint64_t{0},
         true,
         ~uint64_t{0}},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, ~uint64_t{0}, false, 0},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x01},
         ~uint64_t{0},
         false,
         0},  // eleven bytes
        {{}, 10, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        CheckedReader reader(c.bytes);
        uint64_t value = 99;
        ASSERT_EQ(reader.ReadVarint(c.limit, &value), c.ok);
        // A refused varint consumes nothing, even when it was rejected at its last byte; an
        // accepted one consumes all the bytes of the case.
        EXPECT_EQ(reader.Offset(), c.ok ? c.bytes.size() : 0u);
        if (!c.ok) continue;
        EXPECT_EQ(value, c.value);
        Bytes encoded;
        // Encoding the value must give back the same bytes, which proves that the accepted form is
        // the one the writer produces. VarintBytes has to predict that length without encoding.
        AppendVarint(&encoded, c.value);
        EXPECT_EQ(encoded, c.bytes);
        EXPECT_EQ(VarintBytes(c.value), c.bytes.size());
    }
}

}  // namespace
}  // namespace nol::diff
