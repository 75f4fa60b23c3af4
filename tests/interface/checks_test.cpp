// The parameter checks of the three pattern operations: order, messages and codes.
#include "interface/checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/callback_recorder.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol {
namespace {

using test::CallbackRecorder;
using test::LibPath;
using test::TempDir;
using test::WString;

// Googletest makes a new fixture object for each test, so dir and rec start anew and the files one
// test adds to old do not change the counts another expects. Old and new each get one pattern
// file, so a test that counts files adds its own first.
class CheckFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"src", "dst", "temp", "lib", "old", "new"}) {
            std::filesystem::create_directory(dir / d);
        }
        // The apply check refuses a difference file of size zero with code 9, so the valid one
        // needs some content; its bytes are no real difference. empty.dif exists for exactly that
        // refusal.
        test::WriteFile(dir / "update.dif", "difference");
        test::WriteFile(dir / "empty.dif", "");
        test::WriteFile(dir / "old" / "a.ptn", "a");
        test::WriteFile(dir / "new" / "b.ptn", "b");
    }
    // The string is returned by value. P(...).c_str() therefore lives only to the end of the full
    // expression: enough for a direct call, but a parameter record needs a named string that
    // outlives it.
    WString P(const std::string &relative) const {
        return LibPath((dir.path() / relative).string());
    }
    TempDir dir;
    CallbackRecorder rec;
};

// Holds the strings a parameter record points to.
struct ApplyStrings {
    WString src, diff, dst, temp, lib;
    bool nullParams = false;
    // Index of the field passed as a null pointer, in the order src, diff, dst, temp, lib: 4 nulls
    // lib, and -1 matches no index, so all five are passed.
    int nullField = -1;
    // Goes into the first of the two trailing pointers of the record; Run leaves the second null.
    void *recordReserved = nullptr;
};

class ApplyChecks : public CheckFixture {
  protected:
    // Fills the five strings only; the remaining members keep their default initializers, so the
    // result describes a record without a null or a used reserved field.
    ApplyStrings Valid() const {
        return {P("src"), P("update.dif"), P("dst"), P("temp"), P("lib")};
    }
    // Builds the record from pointers into s, which stays alive for the call, and lets rec collect
    // the lines. The resolved paths are dropped here, so tests that look at them call
    // CheckApplyParameters themselves.
    int32_t Run(const ApplyStrings &s, int32_t option = 0, uintptr_t r1 = 0, uintptr_t r2 = 0) {
        const WString *fields[] = {&s.src, &s.diff, &s.dst, &s.temp, &s.lib};
        const NolChar *ptr[5];
        // An empty string still gives a non-null pointer, which keeps the empty-field case apart
        // from the null-field one.
        for (int i = 0; i < 5; ++i) ptr[i] = i == s.nullField ? nullptr : fields[i]->c_str();
        NolPaParams_t params{ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], s.recordReserved, nullptr};
        ApplyPaths resolved;
        return CheckApplyParameters(s.nullParams ? nullptr : &params, option, r1, r2,
                                    &CallbackRecorder::Callback, &rec, &resolved);
    }
};

// Each case starts from a valid record, spoils it, and expects one error line with its code. The
// comma case with a semicolon beside it is the only one with two faults, and it pins down which is
// reported.
TEST_F(ApplyChecks, EachCheckReportsItsLineAndCode) {
    const std::string record = "the first parameter, struct NolPaParams_t, is invalid";
    const std::string folders = "bad parameters! one or more input folder(s) NOT exist";
    struct Case {
        const char *what;
        // A std::function rather than a plain function pointer, because some cases capture this to
        // build paths with P.
        std::function<void(ApplyStrings &)> change;
        int32_t option;
        uintptr_t reserved1;
        int32_t code;
        std::string line;
    };
    // The numbers after each change are the option, the first reserved argument and the expected
    // code. "reserved argument", for example, passes 0 and 1 and expects 2.
    const Case cases[] = {
        {"null record", [](ApplyStrings &s) { s.nullParams = true; }, 0, 0, 2, record},
        {"null field", [](ApplyStrings &s) { s.nullField = 4; }, 0, 0, 2, record},
        {"empty field", [](ApplyStrings &s) { s.temp.clear(); }, 0, 0, 2, record},
        {"unresolvable",
         [](ApplyStrings &s) { s.dst = NOL_TEXT("\\") + WString(300, NOL_TEXT('x')); }, 0, 0, 2,
         "The path [\\" + std::string(300, 'x') + "] is invalid."},
        {"comma", [](ApplyStrings &s) { s.dst += NOL_TEXT(",x"); }, 0, 0, 2,
         "there is [,] inside folders of struct NolPaParams_t"},
        {"semicolon", [](ApplyStrings &s) { s.temp += NOL_TEXT(";x"); }, 0, 0, 2,
         "there is [;] inside folders of struct NolPaParams_t"},
        {"comma wins over semicolon",
         [](ApplyStrings &s) {
             // The semicolon sits in src, an earlier field than temp with its comma. A check that
             // went field by field, looking for both characters in each, would report the
             // semicolon; the expected line needs the comma search to cover the folders first.
             s.src += NOL_TEXT(";x");
             s.temp += NOL_TEXT(",x");
         },
         0, 0, 2, "there is [,] inside folders of struct NolPaParams_t"},
        {"option", [](ApplyStrings &) {}, 1, 0, 2, "Unsupported option specified. (1)"},
        {"reserved argument", [](ApplyStrings &) {}, 0, 1, 2, "the reserved field is used"},
        {"reserved field", [](ApplyStrings &s) { s.recordReserved = &s; }, 0, 0, 2,
         "the reserved field is used"},
        {"empty diff", [this](ApplyStrings &s) { s.diff = P("empty.dif"); }, 0, 0, 9,
         "difference file is either not existing or the file size is zero"},
        {"diff is a folder", [this](ApplyStrings &s) { s.diff = P("src"); }, 0, 0, 9,
         "difference file is either not existing or the file size is zero"},
        {"src is a file", [this](ApplyStrings &s) { s.src = P("update.dif"); }, 0, 0, 2, folders},
        {"lib missing", [this](ApplyStrings &s) { s.lib = P("nolib"); }, 0, 0, 2, folders},
    };
    for (const Case &c : cases) {
        // The recorder is shared by all cases, so without this the count of one event would fail
        // from the second case on.
        rec.events.clear();
        ApplyStrings s = Valid();
        c.change(s);
        EXPECT_EQ(Run(s, c.option, c.reserved1), c.code) << c.what;
        // Stops the test here when nothing was recorded, since the next lines index the first
        // event.
        ASSERT_EQ(rec.events.size(), 1u) << c.what;
        EXPECT_EQ(rec.events[0].arg, LOG_ERROR) << c.what;
        EXPECT_EQ(rec.events[0].text, c.line) << c.what;
    }
}

TEST_F(ApplyChecks, ValidRecordPassesWithResolvedPaths) {
    ApplyStrings s = Valid();
    // Forward slashes, a relative path and a comma in the library folder are all accepted.
    std::filesystem::create_directory(dir / "li,b");
    // The same character is refused in dst by the test above, so this shows that the separator
    // check leaves the library folder out.
    s.lib = P("li,b");
    std::string posixSrc = (dir.path() / "src").string();
    s.src = test::W(posixSrc);
    // The working folder belongs to the whole process. It is saved so that the relative dst can
    // resolve against dir, and put back before the expectations, so a failing one cannot leave it
    // changed.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    s.dst = NOL_TEXT("dst");
    NolPaParams_t params{s.src.c_str(), s.diff.c_str(), s.dst.c_str(), s.temp.c_str(),
                         s.lib.c_str(), nullptr,        nullptr};
    ApplyPaths resolved;
    const int32_t code =
        CheckApplyParameters(&params, 0, 0, 0, &CallbackRecorder::Callback, &rec, &resolved);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(code, ERR_SUCCESS);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(WString(resolved.src.text), P("src"));
    EXPECT_EQ(WString(resolved.dst.text), P("dst"));
}

// The code must not depend on anyone listening: the empty difference file gives 9 here as it does
// with a recorder.
TEST_F(ApplyChecks, NullCallbackSameCodes) {
    ApplyStrings s = Valid();
    s.diff = P("empty.dif");
    NolPaParams_t params{s.src.c_str(), s.diff.c_str(), s.dst.c_str(), s.temp.c_str(),
                         s.lib.c_str(), nullptr,        nullptr};
    ApplyPaths resolved;
    EXPECT_EQ(CheckApplyParameters(&params, 0, 0, 0, nullptr, nullptr, &resolved), 9);
}

class BuildChecks : public CheckFixture {
  protected:
    // Varies only the fields the cases need. The new system and the library folder are always
    // valid, and both are named locals because the record keeps pointers to them.
    int32_t Run(const WString &oldSystem, const WString &diff, const WString &temp,
                int32_t option = 0) {
        const WString newSystem = P("new"), lib = P("lib");
        NolPbParams_t params{oldSystem.c_str(), newSystem.c_str(), diff.c_str(), temp.c_str(),
                             lib.c_str(),       nullptr,           nullptr};
        BuildPaths resolved;
        return CheckBuildParameters(&params, option, 0, 0, &CallbackRecorder::Callback, &rec,
                                    &resolved);
    }
};

// Some cases carry two faults to fix the order of the checks: a missing difference folder or temp
// folder comes with option 4, yet the folder line is expected, so the option is looked at later.
// x.dif is never created; a build needs only its folder to exist.
TEST_F(BuildChecks, OrderMessagesAndOptions) {
    struct Case {
        const char *what;
        WString oldSystem, diff, temp;
        int32_t option;
        int32_t code;
        std::string line;
    };
    // The message names the full path of the difference file, not just the folder that is missing.
    const std::string missingFolder = test::U8(P("nodir") + NOL_TEXT("\\x.dif"));
    const Case cases[] = {
        {"valid", P("old"), P("x.dif"), P("temp"), 0, 0, ""},
        {"option 3", P("old"), P("x.dif"), P("temp"), 3, 0, ""},
        {"option 4", P("old"), P("x.dif"), P("temp"), 4, 2, "Unsupported option specified. (4)"},
        {"option -1", P("old"), P("x.dif"), P("temp"), -1, 2, "Unsupported option specified. (-1)"},
        {"diff folder missing", P("old"), P("nodir") + NOL_TEXT("\\x.dif"), P("temp"), 4, 2,
         "folder of difference file (" + missingFolder + ") NOT exist"},
        {"temp missing before option", P("old"), P("x.dif"), P("notemp"), 4, 2,
         "bad parameters! one or more input folder(s) NOT exist"},
        {"semicolon in old", P("old") + NOL_TEXT(";"), P("x.dif"), P("temp"), 0, 2,
         "there is [;] inside folders of struct NolPbParams_t"},
        {"empty field", WString(), P("x.dif"), P("temp"), 0, 2,
         "the first parameter, struct NolPbParams_t, is invalid"},
    };
    for (const Case &c : cases) {
        rec.events.clear();
        EXPECT_EQ(Run(c.oldSystem, c.diff, c.temp, c.option), c.code) << c.what;
        // An empty line marks a case that must pass, and a passing check reports nothing.
        if (c.line.empty()) {
            EXPECT_TRUE(rec.events.empty()) << c.what;
        } else {
            ASSERT_EQ(rec.events.size(), 1u) << c.what;
            EXPECT_EQ(rec.events[0].text, c.line) << c.what;
        }
    }
}

// Every refusal here has the same code, so the table holds only the line. The null buffer case
// also has length 0, and its expected line shows that null is reported before the length.
TEST_F(CheckFixture, HashChecks) {
    const WString system = P("old"), temp = P("temp");
    char buf[17];
    struct Case {
        const char *what;
        const NolChar *system;
        const NolChar *temp;
        char *buf;
        int32_t bufLen;
        uintptr_t reserved2;
        std::string line;
    };
    const WString missingTemp = P("notemp");
    const Case cases[] = {
        {"null buf", system.c_str(), temp.c_str(), nullptr, 0, 0, "One of the parameters is NULL."},
        {"empty system", NOL_TEXT(""), temp.c_str(), buf, 17, 0, "One of the parameters is empty."},
        {"reserved", system.c_str(), temp.c_str(), buf, 17, 1, "the reserved field is used"},
        {"temp missing", system.c_str(), missingTemp.c_str(), buf, 17, 0,
         "bad parameters! temp folder(" + test::U8(missingTemp) + ") NOT exist"},
        {"bufLen 0", system.c_str(), temp.c_str(), buf, 0, 0,
         "bad parameters! bufLen[0] is invalid."},
        {"bufLen negative", system.c_str(), temp.c_str(), buf, -5, 0,
         "bad parameters! bufLen[-5] is invalid."},
    };
    for (const Case &c : cases) {
        rec.events.clear();
        HashPaths resolved;
        EXPECT_EQ(CheckHashParameters(c.system, c.temp, c.buf, c.bufLen, 0, c.reserved2,
                                      &CallbackRecorder::Callback, &rec, &resolved),
                  ERR_BAD_PARAMETERS)
            << c.what;
        ASSERT_EQ(rec.events.size(), 1u) << c.what;
        EXPECT_EQ(rec.events[0].text, c.line) << c.what;
    }
    HashPaths resolved;
    // A length of 1 passes although the buffer has 17 characters: the parameter check refuses 0
    // and negative lengths but does not ask for room for a whole hash.
    EXPECT_EQ(CheckHashParameters(system.c_str(), temp.c_str(), buf, 1, 0, 0, nullptr, nullptr,
                                  &resolved),
              ERR_SUCCESS);
}

// ParseSystem and the listing of a set.
TEST_F(CheckFixture, ParseSystemFolderFileAndFailures) {
    // Joins a.ptn from SetUp, which makes the two files counted below.
    test::WriteFile(dir / "old" / "c.ptn", "c");
    {
        OwningDList list;
        ASSERT_TRUE(ParseSystem(P("old").c_str(), list));
        EXPECT_EQ(list.Count(), 2);
    }
    {
        OwningDList list;
        const WString file = P("old") + NOL_TEXT("\\a.ptn");
        ASSERT_TRUE(ParseSystem(file.c_str(), list));
        ASSERT_EQ(list.Count(), 1);
        // The list hands out untyped pointers; for a single file, its one entry is the path as it
        // was given.
        EXPECT_EQ(WString(static_cast<NolChar *>(list.At(0))), file);
    }
    {
        OwningDList list;
        std::filesystem::create_directory(dir / "empty");
        // An empty folder is a success with no entries at this level; ListSystemFiles is what
        // turns it into an error.
        EXPECT_TRUE(ParseSystem(P("empty").c_str(), list));
        EXPECT_EQ(list.Count(), 0);
    }
    {
        OwningDList list;
        // One subfolder makes the whole parse fail, and the list stays empty despite the two files
        // beside it. The folder remains in old, so this block has to follow the one that counts
        // them.
        std::filesystem::create_directory(dir / "old" / "sub");
        EXPECT_FALSE(ParseSystem(P("old").c_str(), list));
        EXPECT_EQ(list.Count(), 0);
    }
    OwningDList list;
    EXPECT_FALSE(ParseSystem(P("missing").c_str(), list));
    EXPECT_FALSE(ParseSystem(nullptr, list));
}

// Separators matter only after the last backslash, so a folder named "a,b;c" is accepted. An empty
// name counts as valid.
TEST(IsValidFileName, OnlyTheNamePartCounts) {
    EXPECT_TRUE(IsValidFileName(NOL_TEXT("\\a,b;c\\rules.ptn")));
    EXPECT_FALSE(IsValidFileName(NOL_TEXT("\\dir\\x,y.ptn")));
    EXPECT_FALSE(IsValidFileName(NOL_TEXT("\\dir\\x;y.ptn")));
    EXPECT_TRUE(IsValidFileName(NOL_TEXT("")));
}

TEST_F(CheckFixture, ListingLinesAndInvalidName) {
    test::WriteFile(dir / "old" / "b.ptn", "b");
    test::WriteFile(dir / "old" / "c.ptn", "c");
    // In order: the line for a failed or empty parse, the line and code for a bad name, then the
    // formats of the first file and of the later ones. The 16 spaces match the width of "source
    // file(s): ", so the paths line up.
    const ListingLines lines{"Parse old system [%s] failed or there is no file specified.",
                             "source file name [%s] is invalid.", ERR_SOURCE_NOT_VALID,
                             "source file(s): %s", "                %s"};
    {
        OwningDList list;
        ASSERT_EQ(
            ListSystemFiles((P("old")).c_str(), lines, &CallbackRecorder::Callback, &rec, list), 0);
        const auto logged = rec.Lines(LOG_INFO);
        // One line for each of a.ptn, b.ptn and c.ptn. Only the beginnings are compared, so the
        // order in which the folder gives its files does not matter.
        ASSERT_EQ(logged.size(), 3u);
        EXPECT_EQ(logged[0].rfind("source file(s): ", 0), 0u);
        EXPECT_EQ(logged[1].rfind("                " + test::U8(P("old")), 0), 0u);
    }
    rec.events.clear();
    // The three good files are still there: a single bad name is enough to refuse the set, with
    // the code taken from the listing lines.
    test::WriteFile(dir / "old" / "x,y.ptn", "bad");
    OwningDList list;
    EXPECT_EQ(ListSystemFiles(P("old").c_str(), lines, &CallbackRecorder::Callback, &rec, list),
              ERR_SOURCE_NOT_VALID);
    EXPECT_TRUE(rec.HasLine("source file name [" + test::U8(P("old")) + "\\x,y.ptn] is invalid.",
                            LOG_ERROR));
    rec.events.clear();
    std::filesystem::create_directory(dir / "none");
    OwningDList empty;
    // ParseSystem succeeds on an empty folder, but a set without files is of no use to the caller,
    // so the listing reports it with the same line as a failed parse.
    EXPECT_EQ(ListSystemFiles(P("none").c_str(), lines, &CallbackRecorder::Callback, &rec, empty),
              ERR_BAD_PARAMETERS);
    EXPECT_TRUE(rec.HasLine("Parse old system [" + test::U8(P("none")) +
                            "] failed or there is no file specified."));
}

}  // namespace
}  // namespace nol
