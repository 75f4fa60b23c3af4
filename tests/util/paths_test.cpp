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

WString Resolve(const WString &path) {
    NolChar buffer[260];
    const NolChar *r = ResolveFullPath(buffer, path.c_str());
    return r ? WString(r) : WString(u"<null>");
}

TEST(ResolveFullPath, LimitIs259Characters) {
    // "\" + 258 letters is 259 characters; one more does not fit.
    const WString fits = u"\\" + WString(258, u'a');
    EXPECT_EQ(Resolve(fits), fits);
    EXPECT_EQ(Resolve(fits + u"b"), u"<null>");
    // The limit applies to the absolute form, not to what the host passed.
    const WString cwd = LibPath(std::filesystem::current_path().string());
    const WString relative(259 - cwd.size() - 1, u'r');
    EXPECT_EQ(Resolve(relative), cwd + u"\\" + relative);
    EXPECT_EQ(Resolve(relative + u"x"), u"<null>");
}

TEST(ResolveFullPath, SlashesDotsAndRelative) {
    const WString cwd = LibPath(std::filesystem::current_path().string());
    struct Case {
        const char16_t *in;
        WString out;
    };
    const Case cases[] = {
        {u"/a/b/../c/./d", u"\\a\\c\\d"},
        {u"\\a\\b\\", u"\\a\\b\\"},
        {u"x/y", cwd + u"\\x\\y"},
        {u".", cwd},
    };
    for (const Case &c : cases) EXPECT_EQ(Resolve(c.in), c.out) << U8(c.in);
}

TEST(NormalizeFolder, Cases) {
    struct Case {
        const char16_t *in;
        const char16_t *out;
    };
    const Case cases[] = {
        {u"C:/a/b", u"C:\\a\\b\\"},
        {u"C:\\a\\b\\", u"C:\\a\\b\\"},
        {u"", u""},
        {u"a/b/", u"a\\b\\"},
    };
    for (const Case &c : cases) {
        NolChar buffer[kPathUnits] = {};
        CopyText(buffer, c.in, kMaxPathChars);
        NormalizeFolder(buffer);
        EXPECT_EQ(WString(buffer), WString(c.out)) << U8(c.in);
    }
    NormalizeFolder(nullptr);
}

TEST(SplitPath, FileNameExtensionAndStrip) {
    struct Case {
        const char16_t *path;
        const char16_t *namePart;
        bool hasExtension;
        const char16_t *stripped;
    };
    const Case cases[] = {
        {u"C:\\dir\\name.ext", u"name.ext", true, u"C:\\dir\\name."},
        {u"C:\\dir\\name", u"name", false, u"C:\\dir\\name."},
        {u"C:\\dir\\", u"", false, u"C:\\dir\\."},
        {u"C:\\dir\\a.b.c", u"a.b.c", true, u"C:\\dir\\a.b."},
        {u"C:\\p.d\\update", u"update", false, u"C:\\p.d\\update."},
        {u"\\tmp/x/y.z", u"y.z", true, u"\\tmp/x/y."},
        {u"bare.txt", u"bare.txt", true, u"bare."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GetFileNamePart(c.path), WString(c.namePart)) << U8(c.path);
        EXPECT_EQ(HasExtension(c.path), c.hasExtension) << U8(c.path);
        NolChar out[256] = {};
        StripExtension(c.path, out);
        EXPECT_EQ(WString(out), WString(c.stripped)) << U8(c.path);
    }
    EXPECT_EQ(GetFileNamePart(nullptr), WString());
    EXPECT_EQ(GetFileNamePart(u""), WString());
    EXPECT_FALSE(HasExtension(nullptr));
}

TEST(SplitPath, PartsAreCutTo255) {
    const WString longName(300, u'n');
    EXPECT_EQ(GetFileNamePart((u"\\d\\" + longName).c_str()).size(), 255u);
}

TEST(FindLastChar, Cases) {
    const char16_t *text = u"a\\b\\c";
    EXPECT_EQ(FindLastChar(text, u'\\'), text + 3);
    EXPECT_EQ(FindLastChar(text, u'/'), nullptr);
    EXPECT_EQ(FindLastChar(u"", u'a'), nullptr);
    EXPECT_EQ(FindLastChar(nullptr, u'a'), nullptr);
}

TEST(FileTests, ExistenceParentAndSize) {
    TempDir dir;
    test::WriteFile(dir / "five.bin", "12345");
    test::WriteFile(dir / "empty.bin", "");
    std::filesystem::create_directory(dir / "sub");
    const WString base = LibPath(dir.path().string()) + u"\\";

    EXPECT_TRUE(IsExistingFile((base + u"five.bin").c_str()));
    EXPECT_FALSE(IsExistingFile((base + u"sub").c_str()));
    EXPECT_TRUE(IsExistingFolder((base + u"sub").c_str()));
    EXPECT_FALSE(IsExistingFolder((base + u"five.bin").c_str()));
    EXPECT_FALSE(IsExistingFile(u""));
    EXPECT_FALSE(IsExistingFolder(nullptr));

    EXPECT_EQ(GetFileSizeOrZero((base + u"five.bin").c_str()), 5u);
    EXPECT_EQ(GetFileSizeOrZero((base + u"empty.bin").c_str()), 0u);
    EXPECT_EQ(GetFileSizeOrZero((base + u"missing.bin").c_str()), 0u);
    EXPECT_EQ(GetFileSizeOrZero((base + u"sub").c_str()), 0u);
    EXPECT_EQ(GetFileSizeOrZero(u""), 0u);

    EXPECT_TRUE(ParentFolderExists((base + u"anything.dif").c_str()));
    EXPECT_FALSE(ParentFolderExists((base + u"nofolder\\x.dif").c_str()));
    EXPECT_FALSE(ParentFolderExists(u"bare.dif"));
    EXPECT_FALSE(ParentFolderExists(u""));
}

}  // namespace
}  // namespace nol
