// The joined pattern file: exact bytes of the join, the order and spelling of record names,
// and a split that refuses every malformed record without over-reading or writing outside its
// folder.
#include "pipeline/joined_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>  // mkfifo, where there are FIFOs

#include "pipeline/pattern_session.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"
#include "support/wide.h"
#include "util/dlist.h"
#include "util/text.h"

namespace nol {
namespace {

namespace fs = std::filesystem;
using test::CallbackRecorder;
using test::LibPath;
using test::ReadFile;
using test::TempDir;
using test::U8;
using test::W;
using test::WriteFile;
using test::WString;

std::string Int32(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

std::string Record(int32_t index, const std::string &name, const std::string &data) {
    return Int32(index) + Int32(static_cast<int32_t>(name.size())) + name +
           Int32(static_cast<int32_t>(data.size())) + data;
}

// The record names of a joined file, in record order.
std::vector<std::string> RecordNames(const std::string &joined) {
    auto readInt = [&](size_t at) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(joined.at(at + k));
        return static_cast<int32_t>(v);
    };
    std::vector<std::string> names;
    size_t at = 4;
    for (int32_t i = 0; i < readInt(0); ++i) {
        const int32_t length = readInt(at + 4);
        names.push_back(joined.substr(at + 8, size_t(length)));
        at += 8 + size_t(length);
        at += 4 + size_t(readInt(at));
    }
    return names;
}

std::vector<std::string> FolderEntries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> ListPaths(const DList &list) {
    std::vector<std::string> paths;
    for (int32_t i = 0; i < list.Count(); ++i) {
        paths.push_back(U8(static_cast<const NolChar *>(list.At(i))));
    }
    return paths;
}

class JoinedFileTest : public ::testing::Test {
  protected:
    JoinedFileTest()
        : session_(&CallbackRecorder::Callback, &recorder_, nullptr, Lib(dir_.path()).c_str(), true,
                   true) {}

    static WString Lib(const fs::path &path) { return LibPath(path.string()); }
    // A path as diagnostic lines spell it.
    static std::string Text(const fs::path &path) { return U8(Lib(path)); }

    // A UTF-8 name as a path: on Windows a narrow string would be read in another encoding.
    static fs::path Name(const std::string &utf8) {
        return fs::path(std::u8string(utf8.begin(), utf8.end()));
    }
    // Writes a working file into the temporary folder and appends its path to `list`.
    void AddWorkingFile(DList &list, const std::string &utf8Name, const std::string &content) {
        WriteFile(dir_.path() / Name(utf8Name), content);
        ASSERT_GE(list.Push(DuplicateText(Lib(dir_.path() / Name(utf8Name)).c_str())), 0);
    }

    bool Join(DList &list, bool sortList = false, bool lowerNames = false) {
        return session_.JoinPatternFiles(list, Lib(joined_).c_str(), sortList, lowerNames);
    }

    // Splits `bytes` as a joined file into a fresh output folder.
    bool Split(const std::string &bytes, DList &list) {
        WriteFile(joined_, bytes);
        fs::create_directory(out_);
        return session_.SplitJoinedFile(Lib(joined_).c_str(), (Lib(out_) + NOL_TEXT('\\')).c_str(),
                                        list);
    }

    TempDir dir_;
    CallbackRecorder recorder_;
    PatternSession session_;
    fs::path joined_ = dir_ / "joined.ptn";
    fs::path out_ = dir_ / "out";
};

TEST_F(JoinedFileTest, JoinWritesTheRecordLayoutByteForByte) {
    OwningDList list;
    AddWorkingFile(list, "~ro_a.ptn", "xy");
    ASSERT_TRUE(Join(list));
    const std::string expected(
        "\x01\0\0\0"
        "\0\0\0\0"
        "\x05\0\0\0"
        "a.ptn"
        "\x02\0\0\0"
        "xy",
        23);
    EXPECT_EQ(ReadFile(joined_), expected);

    OwningDList split;
    ASSERT_TRUE(Split(expected, split));
    EXPECT_EQ(ListPaths(split), std::vector<std::string>{Text(out_ / "~rn_a.ptn")});
    EXPECT_EQ(ReadFile(out_ / "~rn_a.ptn"), "xy");
    EXPECT_TRUE(recorder_.Lines(LOG_ERROR).empty());
}

TEST_F(JoinedFileTest, EmptyListAndEmptyFile) {
    OwningDList none;
    ASSERT_TRUE(Join(none));
    EXPECT_EQ(ReadFile(joined_), std::string(4, '\0'));
    OwningDList split;
    ASSERT_TRUE(Split(ReadFile(joined_), split));
    EXPECT_EQ(split.Count(), 0);
    EXPECT_TRUE(FolderEntries(out_).empty());

    OwningDList list;
    AddWorkingFile(list, "~ro_e.ptn", "");
    ASSERT_TRUE(Join(list));
    EXPECT_EQ(ReadFile(joined_), Int32(1) + Record(0, "e.ptn", ""));
    ASSERT_TRUE(Split(ReadFile(joined_), split));
    EXPECT_EQ(FolderEntries(out_), std::vector<std::string>{"~rn_e.ptn"});
    EXPECT_EQ(fs::file_size(out_ / "~rn_e.ptn"), 0u);
}

// Content with zero bytes and names outside 1252 go through a join and a split unchanged,
// except that an unmappable character becomes the code page's default character.
TEST_F(JoinedFileTest, SplitRestoresEveryFileInRecordOrder) {
    OwningDList list;
    const std::string binary("\0\x01\xff\0rule", 8);
    AddWorkingFile(list, "~ro_one.ptn", "first file\n");
    AddWorkingFile(list, "~ro_two.ptn", binary);
    AddWorkingFile(list, "~ro_\xE6\x97\xA5.ptn", std::string(5000, 'z'));  // U+65E5
    ASSERT_TRUE(Join(list));

    OwningDList split;
#if defined(_WIN32)
    // '?' is no character of a Windows file name: the split cannot write that spelling, says so
    // and removes what it wrote before.
    EXPECT_FALSE(Split(ReadFile(joined_), split));
    EXPECT_EQ(split.Count(), 0);
    EXPECT_EQ(
        recorder_.Lines(LOG_ERROR),
        std::vector<std::string>{"Can not open file(" + Text(out_) + "\\~rn_?.ptn) for write"});
    EXPECT_TRUE(FolderEntries(out_).empty());
#else
    ASSERT_TRUE(Split(ReadFile(joined_), split));
    EXPECT_EQ(ListPaths(split),
              (std::vector<std::string>{Text(out_ / "~rn_one.ptn"), Text(out_ / "~rn_two.ptn"),
                                        Text(out_ / "~rn_?.ptn")}));
    EXPECT_EQ(ReadFile(out_ / "~rn_one.ptn"), "first file\n");
    EXPECT_EQ(ReadFile(out_ / "~rn_two.ptn"), binary);
    EXPECT_EQ(ReadFile(out_ / "~rn_?.ptn"), std::string(5000, 'z'));
#endif
}

TEST_F(JoinedFileTest, RecordNameSpelling) {
    struct Case {
        const char *workingName;  // UTF-8
        bool lowerNames;
        std::string recordName;  // bytes in 1252
    };
    const Case cases[] = {
        {"~rn_Rules.PTN", true, "rules.ptn"},
        {"~rn_Rules.PTN", false, "Rules.PTN"},
        {"~rn_\xC3\x89t\xC3\xA9.ptn", true, "\xC9t\xE9.ptn"},   // only ASCII letters fold
        {"~rn_e\xCC\x81.ptn", false, "\xE9.ptn"},               // e + combining acute
        {"~rn_\xE2\x82\xAC.ptn", false, "\x80.ptn"},            // the euro sign in 1252
        {"~rn_\xE6\x97\xA5\xE6\x9C\xAC.ptn", false, "??.ptn"},  // not in 1252
        // One default character per UTF-16 unit: U+1F600 is a surrogate pair.
        {"~rn_\xF0\x9F\x98\x80x.ptn", false, "??x.ptn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.workingName);
        OwningDList list;
        AddWorkingFile(list, c.workingName, "");
        ASSERT_TRUE(Join(list, false, c.lowerNames));
        EXPECT_EQ(RecordNames(ReadFile(joined_)), std::vector<std::string>{c.recordName});
    }
}

TEST_F(JoinedFileTest, SortListOrdersTheListAndTheRecords) {
    OwningDList list;
    AddWorkingFile(list, "~rn_b.ptn", "");
    AddWorkingFile(list, "~rn_A.ptn", "");
    AddWorkingFile(list, "~rn__c.ptn", "");

    ASSERT_TRUE(Join(list, false));
    EXPECT_EQ(RecordNames(ReadFile(joined_)),
              (std::vector<std::string>{"b.ptn", "A.ptn", "_c.ptn"}));

    ASSERT_TRUE(Join(list, true));
    EXPECT_EQ(RecordNames(ReadFile(joined_)),
              (std::vector<std::string>{"_c.ptn", "A.ptn", "b.ptn"}));
    EXPECT_EQ(ListPaths(list),
              (std::vector<std::string>{Text(dir_ / "~rn__c.ptn"), Text(dir_ / "~rn_A.ptn"),
                                        Text(dir_ / "~rn_b.ptn")}));
}

TEST(ComparePathsNoCaseTest, FoldsOnlyAsciiLettersAndComparesUnsigned) {
    struct Case {
        const char *a;
        const char *b;
        int sign;
    };
    const Case cases[] = {
        {"C:\\t\\ABC.ptn", "c:\\T\\abc.PTN", 0},
        {"a", "B", -1},
        {"_c", "A", -1},  // '_' 0x5F below the folded 'a' 0x61
        {"Z", "_", 1},    // folded 'z' 0x7A above '_'
        {"ab", "a", 1},   // a prefix sorts first
        {"", "", 0},
        {"\xC3\x89", "\xC3\xA9", -1},  // U+00C9 and U+00E9 are not folded
        {"\xEF\xBC\xA1", "a", 1},      // U+FF21 above 'a' as an unsigned unit
        {"\xF0\x9F\x98\x80", "z", 1},  // a surrogate unit too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const WString a = W(c.a), b = W(c.b);
        const NolChar *slotA = a.c_str(), *slotB = b.c_str();
        const int result = ComparePathsNoCase(&slotA, &slotB);
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        const int reverse = ComparePathsNoCase(&slotB, &slotA);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
    }
}

TEST_F(JoinedFileTest, JoinFailuresNameTheirFileAndStoreNoCode) {
    session_.StoreCode(ERR_DEST_NOT_EXIST);  // a sentinel the join must leave alone
    {
        OwningDList list;
        ASSERT_GE(list.Push(DuplicateText(Lib(dir_ / "~ro_missing.ptn").c_str())), 0);
        EXPECT_FALSE(Join(list));
        EXPECT_TRUE(recorder_.HasLine(
            "Can not open file(" + Text(dir_ / "~ro_missing.ptn") + ") for read.", LOG_ERROR));
    }
    {
        OwningDList list;
        AddWorkingFile(list, "~ro_a.ptn", "xy");
        const fs::path unreachable = dir_ / "no-such-folder" / "joined.ptn";
        EXPECT_FALSE(session_.JoinPatternFiles(list, Lib(unreachable).c_str(), false, false));
        EXPECT_TRUE(recorder_.HasLine("Can not open file(" + Text(unreachable) + ") for write.",
                                      LOG_ERROR));
    }
    {
        // A name too short to carry a working-file prefix gives no record name.
        OwningDList list;
        AddWorkingFile(list, "ab", "xy");
        EXPECT_FALSE(Join(list));
        EXPECT_TRUE(recorder_.HasLine(
            "File name of file(" + Text(dir_ / "ab") + ") has no working file prefix.", LOG_ERROR));
    }
    EXPECT_EQ(session_.resultCode(), ERR_DEST_NOT_EXIST);
}

// Every malformed joined file fails with its own line; the list comes back empty, nothing of
// the failing record is created, and only the marked failures change the stored code.
TEST_F(JoinedFileTest, SplitRefusesMalformedRecords) {
    const std::string good = Record(0, "a.ptn", "xy");
    constexpr int32_t kUnchanged = ERR_DEST_NOT_EXIST;
    struct Case {
        const char *what;
        std::string bytes;
        std::string line;  // "{J}" stands for the joined file's path
        int32_t code;
        std::vector<std::string> leftOnDisk;  // a failed split removes what it wrote
    };
    const std::vector<Case> cases = {
        {"short count",
         std::string("\x01\0", 2),
         "Read the number of files from file({J}) failed.",
         kUnchanged,
         {}},
        {"no record", Int32(1), "Read the file index(0) from file({J}) failed.", kUnchanged, {}},
        {"wrong index",
         Int32(1) + Record(1, "a.ptn", "xy"),
         "File index(1) wrong. Should be (0)",
         kUnchanged,
         {}},
        {"short name length",
         Int32(1) + Int32(0) + "\x05",
         "Read the filename length from file({J}) failed for file index.",
         kUnchanged,
         {}},
        {"short name",
         Int32(1) + Int32(0) + Int32(5) + "a.p",
         "Read the filename from file({J}) failed for file index(0).",
         kUnchanged,
         {}},
        {"name length 5000",
         Int32(1) + Int32(0) + Int32(5000) + std::string(6000, 'n'),
         "Filename length(5000) of file index(0) is invalid.",
         ERR_GENERIC,
         {}},
        {"name length 1024",
         Int32(1) + Int32(0) + Int32(1024) + std::string(2000, 'n'),
         "Filename length(1024) of file index(0) is invalid.",
         ERR_GENERIC,
         {}},
        {"negative name length",
         Int32(1) + Int32(0) + Int32(-1) + good,
         "Filename length(-1) of file index(0) is invalid.",
         ERR_GENERIC,
         {}},
        {"parent step",
         Int32(1) + Record(0, "..\\x.ptn", "xy"),
         "File name of file index(0) is not valid.",
         ERR_GENERIC,
         {}},
        {"slash",
         Int32(1) + Record(0, "../x.ptn", "xy"),
         "File name of file index(0) is not valid.",
         ERR_GENERIC,
         {}},
        {"drive",
         Int32(2) + good + Record(1, "c:x.ptn", "xy"),
         "File name of file index(1) is not valid.",
         ERR_GENERIC,
         {}},  // the file of the good record is removed again
        {"short data length",
         Int32(1) + Int32(0) + Int32(5) + "a.ptn" + "\x02",
         "Read the file length from file({J}) failed for file index(0).",
         kUnchanged,
         {}},
        {"negative data length",
         Int32(1) + Int32(0) + Int32(5) + "a.ptn" + Int32(-2) + "xy",
         "File length(-2) of file index(0) is invalid.",
         ERR_GENERIC,
         {}},
        {"truncated data",
         Int32(1) + Int32(0) + Int32(5) + "a.ptn" + Int32(1000) + "xy",
         "Read file from file({J}) failed for file index(0). File length 1000",
         kUnchanged,
         {}},
        {"data length beyond any file",
         Int32(1) + Int32(0) + Int32(5) + "a.ptn" + Int32(INT32_MAX) + "xy",
         "Read file from file({J}) failed for file index(0). File length 2147483647",
         kUnchanged,
         {}},
        {"second record truncated",
         Int32(2) + good + Record(1, "b.ptn", "xy").substr(0, 18),
         "Read file from file({J}) failed for file index(1). File length 2",
         kUnchanged,
         {}},  // the file of the good record is removed again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        recorder_.events.clear();
        session_.StoreCode(kUnchanged);
        OwningDList list;
        EXPECT_FALSE(Split(c.bytes, list));
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(list.Capacity(), 0);
        EXPECT_EQ(session_.resultCode(), c.code);
        std::string line = c.line;
        if (const size_t at = line.find("{J}"); at != std::string::npos) {
            line.replace(at, 3, Text(joined_));
        }
        EXPECT_EQ(recorder_.Lines(LOG_ERROR), std::vector<std::string>{line});
        EXPECT_EQ(FolderEntries(out_), c.leftOnDisk);
        EXPECT_EQ(FolderEntries(dir_.path()), (std::vector<std::string>{"joined.ptn", "out"}));
    }
}

// The record name comes after the "~rn_" prefix, so a name that climbs out needs a folder
// named "~rn_" to exist; it must still be refused.
TEST_F(JoinedFileTest, SplitNeverWritesOutsideItsFolder) {
    for (const std::string name : {"\\..\\..\\x.ptn", "/../../x.ptn"}) {
        SCOPED_TRACE(name);
        fs::remove_all(out_);
        fs::create_directories(out_ / "~rn_");
        OwningDList list;
        EXPECT_FALSE(Split(Int32(1) + Record(0, name, "xy"), list));
        EXPECT_EQ(session_.resultCode(), ERR_GENERIC);
        EXPECT_EQ(FolderEntries(dir_.path()), (std::vector<std::string>{"joined.ptn", "out"}));
        EXPECT_EQ(FolderEntries(out_), std::vector<std::string>{"~rn_"});
        EXPECT_TRUE(fs::is_empty(out_ / "~rn_"));
    }
}

#if !defined(_WIN32)  // FIFOs in folders are POSIX's
// A FIFO where the joined file should be is refused at once, not waited on for a writer.
TEST_F(JoinedFileTest, SplitRefusesAFifoWithoutWaiting) {
    ASSERT_EQ(mkfifo(joined_.c_str(), 0600), 0);
    fs::create_directory(out_);
    OwningDList list;
    EXPECT_FALSE(
        session_.SplitJoinedFile(Lib(joined_).c_str(), (Lib(out_) + NOL_TEXT('\\')).c_str(), list));
    EXPECT_EQ(recorder_.Lines(LOG_ERROR),
              std::vector<std::string>{"Can not open file(" + Text(joined_) + ") for read."});
    EXPECT_TRUE(fs::is_empty(out_));
}
#endif

TEST_F(JoinedFileTest, SplitIgnoresBytesAfterTheLastRecord) {
    OwningDList list;
    ASSERT_TRUE(Split(Int32(1) + Record(0, "a.ptn", "xy") + "trailing bytes", list));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(ReadFile(out_ / "~rn_a.ptn"), "xy");
}

// folder + "~rn_" + name may hold 259 characters, not one more; a refused record creates no
// file.
TEST_F(JoinedFileTest, SplitChecksTheOutputPathLength) {
    const std::string name = "abcdef.ptn";  // 10 characters
    for (const size_t folderChars : {size_t(245), size_t(246), size_t(250)}) {
        SCOPED_TRACE(folderChars);
        // A folder of exactly folderChars characters, its final '\' included.
        fs::path folder = dir_.path();
        const size_t base = Lib(folder).size() + 1;
        ASSERT_LT(base + 2, folderChars);
        folder /= std::string(folderChars - base - 1, 'f');
        fs::create_directories(folder);
        const WString folderText = Lib(folder) + NOL_TEXT('\\');
        ASSERT_EQ(folderText.size(), folderChars);

        WriteFile(joined_, Int32(1) + Record(0, name, "xy"));
        recorder_.events.clear();
        session_.StoreCode(ERR_SUCCESS);
        OwningDList list;
        const bool ok = session_.SplitJoinedFile(Lib(joined_).c_str(), folderText.c_str(), list);
        if (folderChars + 4 + name.size() <= 259) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(ReadFile(folder / ("~rn_" + name)), "xy");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(session_.resultCode(), ERR_GENERIC);
            EXPECT_EQ(recorder_.Lines(LOG_ERROR),
                      std::vector<std::string>{"The folder name(" + U8(folderText) +
                                               ") plus file name(~rn_" + name + ") is too long."});
            EXPECT_TRUE(fs::is_empty(folder));
        }
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace nol
