/*
 * Checks how paths are made absolute, normalized, split and looked up on disk, with '\' as the
 * library's separator and '/' also accepted as input. The text rules run from tables of inputs and
 * expected results, while the disk checks build a small tree in a TempDir and address it through
 * LibPath. Expected absolute paths are built from the current folder at run time, so nothing may
 * change that folder while a test runs.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol {
namespace {

using test::LibPath;
using test::TempDir;
using test::U8;
using test::W;
using test::WString;

// The buffer holds 259 characters and the terminator. A null result becomes the text "<null>", so
// that failures can be compared like ordinary paths.
WString Resolve(const WString &path) {
    NolChar buffer[260];
    const NolChar *r = ResolveFullPath(buffer, path.c_str());
    return r ? WString(r) : WString(NOL_TEXT("<null>"));
}

#if defined(_WIN32)
// Absolute paths carry a drive; a rooted path takes the current folder's.
const WString kRoot = NOL_TEXT("C:\\");
#else
// Without drives the root is one character, which leaves room for 258 letters in the limit test;
// with "C:\" it is 256.
const WString kRoot = NOL_TEXT("\\");
#endif

WString CurrentFolder() {
    return LibPath(std::filesystem::current_path().string());
}

TEST(ResolveFullPath, LimitIs259Characters) {
    // The root and its letters make 259 characters; one more does not fit.
    const WString fits = kRoot + WString(259 - kRoot.size(), NOL_TEXT('a'));
    EXPECT_EQ(Resolve(fits), fits);
    EXPECT_EQ(Resolve(fits + NOL_TEXT("b")), NOL_TEXT("<null>"));
    // The limit applies to the absolute form, not to what the host passed.
    const WString cwd = CurrentFolder();
    // The 1 stands for the separator: a current folder of 20 characters leaves 238, and 20 + 1 +
    // 238 = 259. The folder must be shorter than 259 characters, or the unsigned subtraction
    // wraps.
    const WString relative(259 - cwd.size() - 1, NOL_TEXT('r'));
    EXPECT_EQ(Resolve(relative), cwd + NOL_TEXT("\\") + relative);
    EXPECT_EQ(Resolve(relative + NOL_TEXT("x")), NOL_TEXT("<null>"));
}

TEST(ResolveFullPath, SlashesDotsAndRelative) {
    const WString cwd = CurrentFolder();
#if defined(_WIN32)
    const WString drive = cwd.substr(0, 2);
    ASSERT_EQ(drive[1], NOL_TEXT(':'));
#else
    // Left empty so that the same expected values serve systems without drive letters.
    const WString drive;
#endif
    struct Case {
        const NolChar *in;
        WString out;
    };
    // ".." removes the folder before it and "." disappears, but a trailing separator is kept.
    // Going above the root stays at the root, so "c:\a\..\..\b" gives "c:\b".
    const Case cases[] = {
        {NOL_TEXT("/a/b/../c/./d"), drive + NOL_TEXT("\\a\\c\\d")},
        {NOL_TEXT("\\a\\b\\"), drive + NOL_TEXT("\\a\\b\\")},
        {NOL_TEXT("x/y"), cwd + NOL_TEXT("\\x\\y")},
        {NOL_TEXT("."), cwd},
#if defined(_WIN32)
        {NOL_TEXT("C:/a/b/../c/./d"), NOL_TEXT("C:\\a\\c\\d")},
        {NOL_TEXT("c:\\a\\..\\..\\b"), NOL_TEXT("c:\\b")},
#endif
    };
    for (const Case &c : cases) EXPECT_EQ(Resolve(c.in), c.out) << U8(c.in);
}

TEST(NormalizeFolder, Cases) {
    struct Case {
        const NolChar *in;
        const NolChar *out;
    };
    // A separator is added only where none ends the text. Empty stays empty, since a lone
    // separator would turn it into the root.
    const Case cases[] = {
        {NOL_TEXT("C:/a/b"), NOL_TEXT("C:\\a\\b\\")},
        {NOL_TEXT("C:\\a\\b\\"), NOL_TEXT("C:\\a\\b\\")},
        {NOL_TEXT(""), NOL_TEXT("")},
        {NOL_TEXT("a/b/"), NOL_TEXT("a\\b\\")},
    };
    for (const Case &c : cases) {
        NolChar buffer[kPathUnits] = {};
        CopyText(buffer, c.in, kMaxPathChars);
        // Works in place and may lengthen the text by one unit, so the buffer needs room for it.
        NormalizeFolder(buffer);
        EXPECT_EQ(WString(buffer), WString(c.out)) << U8(c.in);
    }
    // Null must be accepted and simply return.
    NormalizeFolder(nullptr);
}

TEST(SplitPath, FileNameExtensionAndStrip) {
    struct Case {
        const NolChar *path;
        const NolChar *namePart;
        bool hasExtension;
        const NolChar *stripped;
    };
    // The last dot of the name counts, so "a.b.c" becomes "a.b.", and a dot in a folder name such
    // as "p.d" is ignored. The stripped path always ends in a dot, added where there was none, so
    // a new extension can be appended without one.
    const Case cases[] = {
        {NOL_TEXT("C:\\dir\\name.ext"), NOL_TEXT("name.ext"), true, NOL_TEXT("C:\\dir\\name.")},
        {NOL_TEXT("C:\\dir\\name"), NOL_TEXT("name"), false, NOL_TEXT("C:\\dir\\name.")},
        {NOL_TEXT("C:\\dir\\"), NOL_TEXT(""), false, NOL_TEXT("C:\\dir\\.")},
        {NOL_TEXT("C:\\dir\\a.b.c"), NOL_TEXT("a.b.c"), true, NOL_TEXT("C:\\dir\\a.b.")},
        {NOL_TEXT("C:\\p.d\\update"), NOL_TEXT("update"), false, NOL_TEXT("C:\\p.d\\update.")},
        {NOL_TEXT("\\tmp/x/y.z"), NOL_TEXT("y.z"), true, NOL_TEXT("\\tmp/x/y.")},
        {NOL_TEXT("bare.txt"), NOL_TEXT("bare.txt"), true, NOL_TEXT("bare.")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GetFileNamePart(c.path), WString(c.namePart)) << U8(c.path);
        EXPECT_EQ(HasExtension(c.path), c.hasExtension) << U8(c.path);
        NolChar out[256] = {};
        StripExtension(c.path, out);
        EXPECT_EQ(WString(out), WString(c.stripped)) << U8(c.path);
    }
    EXPECT_EQ(GetFileNamePart(nullptr), WString());
    EXPECT_EQ(GetFileNamePart(NOL_TEXT("")), WString());
    EXPECT_FALSE(HasExtension(nullptr));
}

TEST(SplitPath, PartsAreCutTo255) {
    const WString longName(300, NOL_TEXT('n'));
    // The folder part is dropped before the cut, leaving 300 characters, of which 255 are kept.
    EXPECT_EQ(GetFileNamePart((NOL_TEXT("\\d\\") + longName).c_str()).size(), 255u);
}

TEST(FindLastChar, Cases) {
    const NolChar *text = NOL_TEXT("a\\b\\c");
    // The result points into the given text. Separators stand at 1 and 3, and the last one wins.
    EXPECT_EQ(FindLastChar(text, NOL_TEXT('\\')), text + 3);
    EXPECT_EQ(FindLastChar(text, NOL_TEXT('/')), nullptr);
    EXPECT_EQ(FindLastChar(NOL_TEXT(""), NOL_TEXT('a')), nullptr);
    EXPECT_EQ(FindLastChar(nullptr, NOL_TEXT('a')), nullptr);
}

TEST(FileTests, ExistenceParentAndSize) {
    TempDir dir;
    test::WriteFile(dir / "five.bin", "12345");
    test::WriteFile(dir / "empty.bin", "");
    std::filesystem::create_directory(dir / "sub");
    // Ends in a separator, so that names can be appended directly.
    const WString base = LibPath(dir.path().string()) + NOL_TEXT("\\");

    EXPECT_TRUE(IsExistingFile((base + NOL_TEXT("five.bin")).c_str()));
    // The file and folder checks exclude each other: an existing folder is not a file, and the
    // reverse.
    EXPECT_FALSE(IsExistingFile((base + NOL_TEXT("sub")).c_str()));
    EXPECT_TRUE(IsExistingFolder((base + NOL_TEXT("sub")).c_str()));
    EXPECT_FALSE(IsExistingFolder((base + NOL_TEXT("five.bin")).c_str()));
    EXPECT_FALSE(IsExistingFile(NOL_TEXT("")));
    EXPECT_FALSE(IsExistingFolder(nullptr));

    EXPECT_EQ(GetFileSizeOrZero((base + NOL_TEXT("five.bin")).c_str()), 5u);
    // An empty file, a missing one and a folder all give 0, so the size alone does not tell
    // whether a file exists.
    EXPECT_EQ(GetFileSizeOrZero((base + NOL_TEXT("empty.bin")).c_str()), 0u);
    EXPECT_EQ(GetFileSizeOrZero((base + NOL_TEXT("missing.bin")).c_str()), 0u);
    EXPECT_EQ(GetFileSizeOrZero((base + NOL_TEXT("sub")).c_str()), 0u);
    EXPECT_EQ(GetFileSizeOrZero(NOL_TEXT("")), 0u);

    // Only the parent has to exist; "anything.dif" itself was never created.
    EXPECT_TRUE(ParentFolderExists((base + NOL_TEXT("anything.dif")).c_str()));
    EXPECT_FALSE(ParentFolderExists((base + NOL_TEXT("nofolder\\x.dif")).c_str()));
    // A bare name has no folder part and counts as false, although it would resolve to the current
    // folder.
    EXPECT_FALSE(ParentFolderExists(NOL_TEXT("bare.dif")));
    EXPECT_FALSE(ParentFolderExists(NOL_TEXT("")));
}

}  // namespace
}  // namespace nol
