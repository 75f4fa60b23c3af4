// The commit journal: what it writes reads back, journals of the first format still read, and
// what a damaged or planted journal says is refused before recovery moves anything.
#include "pipeline/set_commit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace nol {
namespace {

// Builds the three shapes an entry can take: a replaced file with both a staged and a kept name,
// an added file with only a staged name, and a dropped file with only a kept name. The sides have
// to agree: a staged name goes with a present fresh identity, a kept name with a present old one.
// The parser refuses entries that break this, so a shape changed here would fail the round trip.
Journal SampleJournal() {
    Journal journal;
    CommitEntry replaced{Widen("a.ptn"),
                         Widen("~nol_new_00000000000000a1.tmp"),
                         Widen("~nol_old_00000000000000b1.tmp"),
                         {true, 123, 0xdeadbeef},
                         {true, 77, 5}};
    // The name holds a space and a character outside ASCII, so the journal's space-separated
    // fields must survive both. The escape ends at the space, since a space is not a hex digit.
    // Size 0 with CRC 0 is a present but empty file, which must not read back as the absent
    // identity {}.
    CommitEntry added{Widen("caf\xe9 rules.cf"),
                      Widen("~nol_new_00000000000000a2.tmp"),
                      String(),
                      {true, 0, 0},
                      {}};
    // 4294967295 is the largest value a 32-bit CRC can take, so this entry checks the accepted end
    // of the range; the refusal test uses 4294967296, one more.
    CommitEntry dropped{Widen("gone.ptn"),
                        String(),
                        Widen("~nol_old_00000000000000b3.tmp"),
                        {},
                        {true, 9, 4294967295u}};
    journal.entries = {replaced, added, dropped};
    return journal;
}

void ExpectSameEntries(const Journal &a, const Journal &b) {
    // Stops before the loop could index past the end of the shorter list. A fatal assertion
    // returns from this helper only, so the calling test carries on.
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const CommitEntry &x = a.entries[i], &y = b.entries[i];
        // The names are compared as one condition, so a failure gives the entry's index but not
        // which of the three differs.
        EXPECT_TRUE(x.target == y.target && x.staged == y.staged && x.kept == y.kept) << i;
        EXPECT_EQ(x.fresh.present, y.fresh.present) << i;
        EXPECT_EQ(x.fresh.size, y.fresh.size) << i;
        EXPECT_EQ(x.fresh.crc, y.fresh.crc) << i;
        EXPECT_EQ(x.old.present, y.old.present) << i;
        EXPECT_EQ(x.old.size, y.old.size) << i;
        EXPECT_EQ(x.old.crc, y.old.crc) << i;
        EXPECT_EQ(x.oldUnknown, y.oldUnknown) << i;
    }
}

TEST(CommitJournal, ReadsBackWhatItWroteInEitherPhase) {
    Journal journal = SampleJournal();
    // The undo counts 2 and 0 are both valid for three entries; 0 is the lower edge. Writing
    // size_t{0} gives the three pairs one type, which the braced list needs in order to be looped
    // over.
    for (const auto &[phase, count] :
         {std::pair{CommitPhase::kCommit, size_t{0}}, std::pair{CommitPhase::kUndo, size_t{2}},
          std::pair{CommitPhase::kUndo, size_t{0}}}) {
        journal.phase = phase;
        journal.undoCount = count;
        Journal read;
        ASSERT_TRUE(ParseJournal(FormatJournal(journal), &read));
        EXPECT_EQ(read.phase, phase);
        EXPECT_EQ(read.undoCount, count);
        ExpectSameEntries(journal, read);
    }
}

// A journal whose body is `body`, with a correct checksum line, so that only the body's content
// can make it fail.
std::string Sealed(const std::string &body) {
    // The checksum line is the CRC-32 of everything before it.
    std::string text = body;
    // Works out the CRC bit by bit here instead of calling the library, so the parser's checksum
    // is tested against a separate calculation.
    uint32_t crc = 0xFFFFFFFFu;
    // Reading the bytes as unsigned matters: where char is signed, a byte such as 0xe9 would be
    // sign-extended and disturb the upper 24 bits of the CRC.
    for (unsigned char c : text) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only when a one is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // The end line is joined on without adding a newline, so the body must bring its own. The
    // "unterminated line" case relies on this: its last field and the end line run together as
    // "-end".
    return text + "end " + std::to_string(crc ^ 0xFFFFFFFFu) + "\n";
}

// Spells a name as the journal does, with four lower-case hex digits for each character: "a"
// becomes 0061 and "~" becomes 007e. The buffer holds those four digits and the terminating NUL.
std::string Hex(const std::string &ascii) {
    std::string out;
    char unit[5];
    for (unsigned char c : ascii) {
        std::snprintf(unit, sizeof unit, "%04x", c);
        out += unit;
    }
    return out;
}

// Well-formed names for the tests below, with exactly sixteen hex digits between the prefix and
// ".tmp"; a shorter run such as "~nol_new_1.tmp" is refused.
const std::string kStaged = Hex("~nol_new_0123456789abcdef.tmp");
const std::string kKept = Hex("~nol_old_0123456789abcdef.tmp");

// An update interrupted under the library's earlier journal is still finished: its entries read
// with the old file's identity marked unknown, and a rewritten journal keeps that mark.
TEST(CommitJournal, ReadsTheFirstFormat) {
    // This format has no phase line, puts the staged name before the target, and records only the
    // new file's size and CRC. The first entry has a kept name; the second has "-" there, meaning
    // no old file.
    const std::string text =
        Sealed("nolpatch set commit 1\nentry " + kStaged + " " + Hex("a") + " " + kKept +
               " 10 20\nentry " + kStaged + " " + Hex("b") + " - 1 2\n");
    Journal read;
    ASSERT_TRUE(ParseJournal(text, &read));
    ASSERT_EQ(read.entries.size(), 2u);
    // With no phase line to read, the journal must come back in the commit phase.
    EXPECT_EQ(read.phase, CommitPhase::kCommit);
    // The kept name alone shows that an old file existed, so it is present, but its size and CRC
    // were never recorded. The second entry has no kept name and so gets neither mark.
    EXPECT_TRUE(read.entries[0].old.present && read.entries[0].oldUnknown);
    EXPECT_EQ(read.entries[0].fresh.size, 10u);
    EXPECT_FALSE(read.entries[1].old.present || read.entries[1].oldUnknown);
    Journal again;
    ASSERT_TRUE(ParseJournal(FormatJournal(read), &again));
    ExpectSameEntries(read, again);
}

TEST(CommitJournal, RefusesWhatCouldMoveTheHostsFilesOrHangRecovery) {
    const std::string header = "nolpatch set commit 2\nphase commit\n";
    const std::string a = Hex("a");
    // Target, staged and kept names, then size 1 and CRC 2 of the new file, then size 3 and CRC 4
    // of the old one. Many cases below are this line with one thing changed.
    const std::string good = "entry " + a + " " + kStaged + " " + kKept + " 1 2 3 4\n";
    // Each text should break one rule, so that a refusal can be put down to that rule. Apart from
    // the empty text and the two about the end line, the texts go through Sealed; without a
    // correct checksum they would be refused for that alone and prove nothing about their content.
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no entries", Sealed(header)},
        {"no end line", header + good},
        {"wrong checksum", header + good + "end 1\n"},
        {"wrong magic", Sealed("nolpatch set commit 3\nphase commit\n" + good)},
        {"no phase", Sealed("nolpatch set commit 2\n" + good)},
        {"unknown phase", Sealed("nolpatch set commit 2\nphase sideways\n" + good)},
        {"undo past the entries", Sealed("nolpatch set commit 2\nphase undo 2\n" + good)},
        {"target ..", Sealed(header + "entry " + Hex("..") + " " + kStaged + " - 1 2 - -\n")},
        {"target .", Sealed(header + "entry " + Hex(".") + " " + kStaged + " - 1 2 - -\n")},
        {"target in another folder",
         Sealed(header + "entry " + Hex("..\\x.ptn") + " " + kStaged + " - 1 2 - -\n")},
        {"target with a slash",
         Sealed(header + "entry " + Hex("a/b") + " " + kStaged + " - 1 2 - -\n")},
        {"target with a drive",
         Sealed(header + "entry " + Hex("c:x") + " " + kStaged + " - 1 2 - -\n")},
        {"target reserved",
         Sealed(header + "entry " + Hex("~NOL_journal") + " " + kStaged + " - 1 2 - -\n")},
        {"staged not reserved",
         Sealed(header + "entry " + a + " " + Hex("b.ptn") + " - 1 2 - -\n")},
        {"staged merely prefixed",
         Sealed(header + "entry " + a + " " + Hex("~nol_new_1.tmp") + " - 1 2 - -\n")},
        {"kept not reserved",
         Sealed(header + "entry " + a + " " + kStaged + " " + Hex("b.ptn") + " 1 2 3 4\n")},
        {"kept without an old file",
         Sealed(header + "entry " + a + " " + kStaged + " " + kKept + " 1 2 - -\n")},
        {"old file without a kept name",
         Sealed(header + "entry " + a + " " + kStaged + " - 1 2 3 4\n")},
        {"staged without a new file",
         Sealed(header + "entry " + a + " " + kStaged + " - - - - -\n")},
        {"neither staged nor kept", Sealed(header + "entry " + a + " - - - - - -\n")},
        {"half an identity", Sealed(header + "entry " + a + " " + kStaged + " - 1 - - -\n")},
        {"odd hex", Sealed(header + "entry 006 " + kStaged + " - 1 2 - -\n")},
        {"upper-case hex", Sealed(header + "entry 004A " + kStaged + " - 1 2 - -\n")},
        // A planted size cannot make recovery read a huge sparse file for its CRC.
        {"size past any pattern file",
         Sealed(header + "entry " + a + " " + kStaged + " - 4294967297 2 - -\n")},
        {"size too big",
         Sealed(header + "entry " + a + " " + kStaged + " - 99999999999999999999999 2 - -\n")},
        {"leading zero", Sealed(header + "entry " + a + " " + kStaged + " - 01 2 - -\n")},
        {"crc too big", Sealed(header + "entry " + a + " " + kStaged + " - 1 4294967296 - -\n")},
        {"missing field", Sealed(header + "entry " + a + " " + kStaged + " - 1 2 -\n")},
        {"extra field", Sealed(header + "entry " + a + " " + kStaged + " - 1 2 - - -\n")},
        {"two spaces", Sealed(header + "entry " + a + "  " + kStaged + " - 1 2 - -\n")},
        {"unterminated line", Sealed(header + "entry " + a + " " + kStaged + " - 1 2 - -")},
        {"NUL in a name", Sealed(header + "entry 00610000 " + kStaged + " - 1 2 - -\n")},
        {"first format, name not reserved",
         Sealed("nolpatch set commit 1\nentry " + Hex("b.ptn") + " " + a + " - 1 2\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Journal journal;
        // A non-fatal check, so one wrongly accepted text does not hide the results of the cases
        // after it.
        EXPECT_FALSE(ParseJournal(c.text, &journal));
    }
    // The sealing itself is right: the same body with plain names parses.
    Journal journal;
    EXPECT_TRUE(ParseJournal(Sealed(header + good), &journal));
    // Undo count 1 with one entry is the highest accepted, next to the refused count of 2.
    EXPECT_TRUE(ParseJournal(Sealed("nolpatch set commit 2\nphase undo 1\n" + good), &journal));
}

// Only the names the commit itself makes are reserved; every other name, "~nol_" ones
// included, is a file of the set.
TEST(CommitJournal, ReservedNamesAreExactlyTheLibrarysOwn) {
    // The mixed-case spellings show that the match ignores case, in the prefix as well as in the
    // hex digits and the extension.
    for (const char *name :
         {"~nol_journal", "~NOL_lock", "~nol_lock", "~nol_new_0123456789abcdef.tmp",
          "~nol_old_ffffffffffffffff.tmp", "~nol_journal_0000000000000000.tmp",
          "~NOL_OLD_0123456789ABCDEF.TMP"}) {
        EXPECT_TRUE(IsReservedName(Widen(name))) << name;
    }
    // Near misses on each part of the pattern: "g" is not a hex digit, "tmpx" and "lockfile" run
    // on past the end, "~nol_new_1.tmp" has too few digits, and "x~nol_lock" does not start with
    // the prefix. The empty name must be answered with false too.
    for (const char *name :
         {"~nol_notes.txt", "~NOL_old_x.tmp", "~nol_", "~nol_new_1.tmp", "~nol_report.doc",
          "~nol_new_0123456789abcdeg.tmp", "~nol_new_0123456789abcdef.tmpx", "~nol_journal.bak",
          "~nol_lockfile", "~no_x", "nol_x", "~nol", "x~nol_lock", ""}) {
        EXPECT_FALSE(IsReservedName(Widen(name))) << name;
    }
}

}  // namespace
}  // namespace nol
