// The difference-file format in memory: what a build writes an apply reads back exactly; damage
// anywhere gives the corrupt code; a hostile header with a valid checksum is refused before it
// can steer an allocation or a path; the old file is checked before the payload is decoded.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "diffengine/format/checked_reader.h"
#include "diffengine/format/difference_apply.h"
#include "diffengine/format/difference_build.h"
#include "diffengine/format/difference_file.h"
#include "diffengine/format/file_io.h"
#include "support/wide.h"

namespace nol::diff {
namespace {

using Bytes = std::vector<uint8_t>;
using test::W;

Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// `base` with a few bytes overwritten and a run inserted, like a new release of a data file.
Bytes Edited(Bytes base, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 8 && !base.empty(); ++i) base[rng() % base.size()] ^= 0x5A;
    const Bytes insert = Random(300, seed + 1);
    base.insert(base.begin() + static_cast<std::ptrdiff_t>(base.size() / 2), insert.begin(),
                insert.end());
    return base;
}

Bytes Concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A whole difference file, as the build side writes it.
Bytes BuildFile(const Bytes &oldData, const Bytes &newData, uint32_t options = 0x205,
                const Text &entry = W("a.ptn;b.ptn")) {
    DifferenceHeader header;
    Bytes payload;
    EXPECT_EQ(BuildDifference(entry, W("~ro_old.ptn"), W("~rn_new.ptn"), oldData, newData, options,
                              {}, &header, &payload),
              BuildStatus::kOk);
    return Concat(EncodeHeader(header), payload);
}

uint32_t HeaderSize(const Bytes &file) {
    uint32_t size = 0;
    EXPECT_EQ(ReadPrefix(std::span(file).first(kPrefixBytes), &size), ParseStatus::kOk);
    return size;
}

// Recomputes the header checksum after a test changed header bytes on purpose.
void Reseal(Bytes *file) {
    const uint32_t size = HeaderSize(*file);
    const uint64_t sum = Checksum64(std::span(*file).first(size - kChecksumBytes));
    for (int i = 0; i < 8; ++i) (*file)[size - 8 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

void PutU32(Bytes *file, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*file)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU64(Bytes *file, size_t offset, uint64_t value) {
    PutU32(file, offset, static_cast<uint32_t>(value));
    PutU32(file, offset + 4, static_cast<uint32_t>(value >> 32));
}

struct RoundTripCase {
    const char *name;
    Bytes oldData;
    Bytes newData;
};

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
            Bytes rebuilt = {1, 2, 3};
            ASSERT_EQ(ApplyInMemory(file, c.oldData, &rebuilt), ApplyCode::kOk);
            EXPECT_EQ(rebuilt, c.newData);
        }
    }
}

TEST(EngineFormat, HeaderFieldsSurviveEncoding) {
    DifferenceHeader header;
    header.options = 0x200;
    header.entryName = Text(kMaxEntryNameUnits, NolChar(0x20AC));
    header.oldName = W("é ~ro_old.ptn");
    header.oldSize = kMaxContentSize;
    header.oldHash = StrongHash(Random(10, 7));
    header.newName = Text(kMaxFileNameUnits, NolChar('n'));
    header.newSize = 12345;
    header.newHash = StrongHash(Random(10, 8));
    header.payloadSize = 99;
    header.payloadChecksum = 0x0123456789ABCDEF;
    const Bytes bytes = EncodeHeader(header);
    ASSERT_EQ(bytes.size(), kMaxHeaderBytes - 2 * kMaxFileNameUnits + 2 * header.oldName.size());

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
    const Bytes file = BuildFile({1, 2}, {1, 2, 3}, 0, W("x.ptn;é.ptn"));
    Text entry;
    ASSERT_EQ(ListInMemory(file, &entry), ApplyCode::kOk);
    EXPECT_EQ(entry, W("x.ptn;é.ptn"));
}

// Every prefix of a file, and the file with one byte more, is refused, in both operations.
TEST(EngineFormat, TruncatedOrExtendedFileIsCorrupt) {
    const Bytes oldData = Random(3000, 9);
    const Bytes file = BuildFile(oldData, Edited(oldData, 10));
    Bytes out;
    Text entry;
    for (size_t cut = 0; cut < file.size(); ++cut) {
        const std::span<const uint8_t> part(file.data(), cut);
        ASSERT_EQ(ApplyInMemory(part, oldData, &out), ApplyCode::kDiffCorrupt) << cut;
        ASSERT_EQ(ListInMemory(part, &entry), ApplyCode::kDiffCorrupt) << cut;
        ASSERT_TRUE(out.empty());
    }
    Bytes longer = file;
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
            Bytes damaged = file;
            damaged[i] ^= static_cast<uint8_t>(1 << bit);
            Bytes out;
            const ApplyCode expected =
                i >= 8 && i < 12 ? ApplyCode::kUnsupportedVersion : ApplyCode::kDiffCorrupt;
            ASSERT_EQ(ApplyInMemory(damaged, oldData, &out), expected) << i << ":" << bit;
            ASSERT_TRUE(out.empty());
        }
    }
}

// Headers whose checksum is right but whose values are foreign: bytes changed, then resealed.
TEST(EngineFormat, ResealedHeaderWithForeignValuesIsRefused) {
    const Bytes oldData = Random(500, 13);
    const Bytes good = BuildFile(oldData, Edited(oldData, 14));
    struct Case {
        const char *name;
        size_t offset;
        uint64_t value;
        int width;
        ApplyCode expected;
    };
    const std::vector<Case> cases = {
        {"flags", 16, 0x20065, 4, ApplyCode::kUnsupportedVersion},
        {"checksum width", 20, 4, 4, ApplyCode::kUnsupportedVersion},
        {"reserved", 24, 1, 4, ApplyCode::kUnsupportedVersion},
        {"patch version", 28, 501, 4, ApplyCode::kUnsupportedVersion},
        {"options", 32, 1, 4, ApplyCode::kUnsupportedVersion},
        {"alignment", 36, 1, 4, ApplyCode::kUnsupportedVersion},
        {"old size beyond bound", 40, kMaxContentSize + 1, 8, ApplyCode::kDiffCorrupt},
        {"new size beyond bound", 64, uint64_t{1} << 40, 8, ApplyCode::kDiffCorrupt},
        {"payload size beyond bound", 88, ~uint64_t{0}, 8, ApplyCode::kDiffCorrupt},
        {"payload size beyond file", 88, 1000000, 8, ApplyCode::kDiffCorrupt},
        {"payload checksum", 96, 12345, 8, ApplyCode::kDiffCorrupt},
        {"entry length beyond header", 104, 30000, 4, ApplyCode::kDiffCorrupt},
        {"entry length beyond bound", 104, 0xFFFFFFFF, 4, ApplyCode::kDiffCorrupt},
        {"entry length short of the names", 104, 1, 4, ApplyCode::kDiffCorrupt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = good;
        if (c.width == 4) PutU32(&file, c.offset, static_cast<uint32_t>(c.value));
        if (c.width == 8) PutU64(&file, c.offset, c.value);
        Reseal(&file);
        Bytes out;
        Text entry;
        EXPECT_EQ(ApplyInMemory(file, oldData, &out), c.expected);
        EXPECT_EQ(ListInMemory(file, &entry), c.expected);
        EXPECT_TRUE(out.empty());
    }
}

// A header written with names an apply must not join to its folder.
TEST(EngineFormat, HostileNamesAreRefused) {
    const Bytes oldData = Random(500, 19);
    DifferenceHeader good;
    Bytes payload;
    ASSERT_EQ(BuildDifference(W("a.ptn"), W("~ro_old.ptn"), W("~rn_new.ptn"), oldData,
                              Edited(oldData, 20), 0, {}, &good, &payload),
              BuildStatus::kOk);
    struct Case {
        const char *name;
        Text DifferenceHeader::*field;
        Text value;
    };
    const std::vector<Case> cases = {
        {"old '..'", &DifferenceHeader::oldName, W("..")},
        {"new '..'", &DifferenceHeader::newName, W("..")},
        {"new climbing out", &DifferenceHeader::newName, W("..\\evil")},
        {"new with slash", &DifferenceHeader::newName, W("sub/evil")},
        {"new with drive", &DifferenceHeader::newName, W("C:evil")},
        {"old empty", &DifferenceHeader::oldName, W("")},
        {"old too long", &DifferenceHeader::oldName, Text(kMaxFileNameUnits + 1, 'o')},
        {"entry with NUL", &DifferenceHeader::entryName, Text(3, 0)},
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
    for (size_t i = headerSize; i < file.size(); ++i) file[i] = 0xFF;

    Bytes changed = oldData;
    changed[100] ^= 1;
    Bytes shorter(oldData.begin(), oldData.end() - 1);
    Bytes out;
    EXPECT_EQ(ApplyInMemory(file, changed, &out), ApplyCode::kOldMismatch);
    EXPECT_EQ(ApplyInMemory(file, shorter, &out), ApplyCode::kOldMismatch);
    EXPECT_EQ(ApplyInMemory(file, oldData, &out), ApplyCode::kDiffCorrupt);
    EXPECT_TRUE(out.empty());
}

TEST(EngineFormat, GarbageIsCorrupt) {
    Bytes out;
    Text entry;
    Bytes magicOnly(kMagic.begin(), kMagic.end());
    Bytes magicThenGarbage = Concat(magicOnly, Random(5000, 17));
    PutU32(&magicThenGarbage, 8, kFormatVersion);
    for (const Bytes &file : {Bytes{}, Random(5000, 18), magicOnly, magicThenGarbage}) {
        EXPECT_EQ(ApplyInMemory(file, {}, &out), ApplyCode::kDiffCorrupt);
        EXPECT_EQ(ListInMemory(file, &entry), ApplyCode::kDiffCorrupt);
    }
}

TEST(EngineFormat, OptionsWordSelectsTheSwitches) {
    struct Case {
        uint32_t word;
        bool valid;
        bool switchA;
        bool switchB;
    };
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
        if (!c.valid) continue;
        const auto switches = SwitchesFromOptions(c.word);
        EXPECT_EQ(switches.switchA, c.switchA);
        EXPECT_EQ(switches.switchB, c.switchB);
    }
}

TEST(EngineFormat, StorableNames) {
    for (const char *name : {"~ro_old.ptn", "a", "é €.ptn", "...", "a..b", "x;y"}) {
        EXPECT_TRUE(IsStorableFileName(W(name))) << name;
    }
    for (const char *name :
         {"", ".", "..", "a\\b", "a/b", "c:x", "a*", "a?", "a\"", "a<", "a>", "a|", "tab\t"}) {
        EXPECT_FALSE(IsStorableFileName(W(name))) << name;
    }
    EXPECT_TRUE(IsStorableFileName(Text(kMaxFileNameUnits, 'n')));
    EXPECT_FALSE(IsStorableFileName(Text(kMaxFileNameUnits + 1, 'n')));
}

TEST(EngineFormat, PathParts) {
    struct Case {
        const char *path;
        const char *folder;
        const char *name;
    };
    for (const Case &c : std::vector<Case>{{"C:\\tmp\\~ro_old.ptn", "C:\\tmp\\", "~ro_old.ptn"},
                                           {"\\tmp/x/update.dif", "\\tmp/x/", "update.dif"},
                                           {"update.dif", "", "update.dif"},
                                           {"C:update", "C:", "update"},
                                           {"\\tmp\\", "\\tmp\\", ""}}) {
        EXPECT_EQ(FolderPart(W(c.path)), W(c.folder)) << c.path;
        EXPECT_EQ(NamePart(W(c.path)), W(c.name)) << c.path;
    }
    EXPECT_EQ(JoinPath(W("\\tmp"), W("a")), W("\\tmp\\a"));
    EXPECT_EQ(JoinPath(W("\\tmp\\"), W("a")), W("\\tmp\\a"));
    EXPECT_EQ(JoinPath(W(""), W("a")), W("a"));
}

TEST(EngineFormat, CheckedReaderRefusesLengthsBeyondTheInput) {
    const Bytes bytes = {3, 0, 0, 0, 'a', 0, 'b', 0, 'c'};
    CheckedReader reader(bytes);
    uint32_t length = 0;
    EXPECT_FALSE(reader.ReadLength(100, 2, &length));  // 6 bytes needed, 5 remain
    EXPECT_EQ(reader.Offset(), 0u);
    EXPECT_FALSE(reader.ReadLength(2, 1, &length));  // above the limit
    EXPECT_TRUE(reader.ReadLength(3, 1, &length));
    EXPECT_EQ(length, 3u);
    std::span<const uint8_t> taken;
    EXPECT_FALSE(reader.Take(~uint64_t{0}, &taken));
    EXPECT_TRUE(reader.Take(5, &taken));
    EXPECT_FALSE(reader.Take(1, &taken));
}

}  // namespace
}  // namespace nol::diff
