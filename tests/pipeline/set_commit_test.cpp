// The commit journal: what it writes reads back, and what a damaged or planted journal says is
// refused before recovery moves anything.
#include "pipeline/set_commit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace nol {
namespace {

// Covers both shapes of an entry: one with a kept file, a size and a checksum, and one with an
// empty kept name and zeros. The second target also holds a space and a non-ASCII letter, which
// must survive in a format whose fields are separated by spaces.
std::vector<CommitEntry> SampleEntries() {
    return {{Widen("~nol_new_00000000000000a1.tmp"), Widen("a.ptn"),
             Widen("~nol_old_00000000000000b1.tmp"), 123, 0xdeadbeef},
            {Widen("~nol_new_00000000000000a2.tmp"), Widen("caf\xe9 rules.cf"), String(), 0, 0}};
}

TEST(CommitJournal, ReadsBackWhatItWrote) {
    const auto entries = SampleEntries();
    std::vector<CommitEntry> read;
    ASSERT_TRUE(ParseJournal(FormatJournal(entries), &read));
    // Stops the test on a mismatch, because the loop below indexes both lists by the number of
    // entries written.
    ASSERT_EQ(read.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_TRUE(read[i].staged == entries[i].staged);
        EXPECT_TRUE(read[i].target == entries[i].target);
        EXPECT_TRUE(read[i].kept == entries[i].kept);
        EXPECT_EQ(read[i].size, entries[i].size);
        EXPECT_EQ(read[i].crc, entries[i].crc);
    }
}

// A journal whose body is `body`, with a correct checksum line, so that only the body's content
// can make it fail.
std::string Sealed(const std::string &body) {
    // The checksum line is the CRC-32 of everything before it.
    std::string text = body;
    // Plain bit-by-bit CRC-32: start with all ones, use the reflected polynomial, invert at the
    // end. An empty body would give "end 0".
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= c;
        // The subtraction yields all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only when a 1 is shifted out. For example, 2 becomes 1, while 3
        // becomes 1 ^ 0xEDB88320 = 0xEDB88321.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return text + "end " + std::to_string(crc ^ 0xFFFFFFFFu) + "\n";
}

// Spells a name as the journal does, with four lower-case hex digits per UTF-16 unit: "a" becomes
// "0061" and ".." becomes "002e002e". The bytes are read as unsigned, so each gives exactly four
// digits and fits the five-character buffer with its NUL.
std::string Hex(const std::string &ascii) {
    std::string out;
    char unit[5];
    for (unsigned char c : ascii) {
        std::snprintf(unit, sizeof unit, "%04x", c);
        out += unit;
    }
    return out;
}

TEST(CommitJournal, RefusesWhatCouldMoveTheHostsFiles) {
    const std::string header = "nolpatch set commit 1\n";
    const std::string staged = Hex("~nol_new_1.tmp"), kept = Hex("~nol_old_1.tmp");
    // An entry line holds the staged name, the target, the kept name or "-", the size and the CRC,
    // with one space between fields. Most rows break one rule and are sealed correctly, so the
    // checksum cannot be what refuses them; the rows about the end line and the checksum are left
    // unsealed on purpose. The limits are tight: 4294967296 is one more than 32 bits can hold, and
    // "00610000" is "a" followed by a NUL.
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no entries", Sealed(header)},
        {"no end line", header + "entry " + staged + " " + Hex("a") + " - 1 2\n"},
        {"wrong checksum", header + "entry " + staged + " " + Hex("a") + " - 1 2\nend 1\n"},
        {"wrong magic",
         Sealed("nolpatch set commit 2\nentry " + staged + " " + Hex("a") + " - 1 2\n")},
        {"target ..", Sealed(header + "entry " + staged + " " + Hex("..") + " - 1 2\n")},
        {"target .", Sealed(header + "entry " + staged + " " + Hex(".") + " - 1 2\n")},
        {"target in another folder",
         Sealed(header + "entry " + staged + " " + Hex("..\\x.ptn") + " - 1 2\n")},
        {"target with a slash", Sealed(header + "entry " + staged + " " + Hex("a/b") + " - 1 2\n")},
        {"target with a drive", Sealed(header + "entry " + staged + " " + Hex("c:x") + " - 1 2\n")},
        {"target reserved",
         Sealed(header + "entry " + staged + " " + Hex("~NOL_journal") + " - 1 2\n")},
        {"staged not reserved",
         Sealed(header + "entry " + Hex("b.ptn") + " " + Hex("a") + " - 1 2\n")},
        {"kept not reserved",
         Sealed(header + "entry " + staged + " " + Hex("a") + " " + Hex("b.ptn") + " 1 2\n")},
        {"odd hex", Sealed(header + "entry " + staged + " 006 - 1 2\n")},
        {"upper-case hex", Sealed(header + "entry " + staged + " 004A - 1 2\n")},
        {"size too big",
         Sealed(header + "entry " + staged + " " + Hex("a") + " - 99999999999999999999999 2\n")},
        {"leading zero", Sealed(header + "entry " + staged + " " + Hex("a") + " - 01 2\n")},
        {"crc too big", Sealed(header + "entry " + staged + " " + Hex("a") + " - 1 4294967296\n")},
        {"missing field", Sealed(header + "entry " + staged + " " + Hex("a") + " 1 2\n")},
        {"extra field", Sealed(header + "entry " + staged + " " + Hex("a") + " - 1 2 3\n")},
        {"two spaces", Sealed(header + "entry " + staged + "  " + Hex("a") + " - 1 2\n")},
        {"unterminated line", Sealed(header + "entry " + staged + " " + Hex("a") + " - 1 2")},
        {"NUL in a name", Sealed(header + "entry " + staged + " 00610000 - 1 2\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CommitEntry> entries;
        EXPECT_FALSE(ParseJournal(c.text, &entries));
    }
    // The sealing itself is right: the same body with a plain target parses.
    std::vector<CommitEntry> entries;
    // This entry also names a kept file, so the reserved kept name is shown to be accepted too.
    EXPECT_TRUE(ParseJournal(
        Sealed(header + "entry " + staged + " " + Hex("a") + " " + kept + " 1 2\n"), &entries));
}

TEST(CommitJournal, ReservedNamesAreTheLibrarysPrefixInAnyCase) {
    // The last name is the bare prefix: nothing has to follow it for the name to be reserved.
    for (const char *name : {"~nol_journal", "~NOL_lock", "~Nol_new_1.tmp", "~nol_"}) {
        EXPECT_TRUE(IsReservedName(Widen(name))) << name;
    }
    // Near misses: another letter, no tilde, one character short of the prefix, the prefix not at
    // the start, and the empty name.
    for (const char *name : {"~no_x", "nol_x", "~nol", "x~nol_", "~ns1.tmp", ""}) {
        EXPECT_FALSE(IsReservedName(Widen(name))) << name;
    }
}

}  // namespace
}  // namespace nol
