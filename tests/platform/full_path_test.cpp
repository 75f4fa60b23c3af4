// Full-path resolution: lexical like the Windows call, relative paths against the current folder.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace nol::platform {
namespace {

using testing::TempFolder;
using testing::WindowsForm;
namespace fs = std::filesystem;

// Runs each test inside <temp>/wörk/中, a current folder whose name is not ASCII.
class FullPathTest : public ::testing::Test {
  protected:
    // The current folder belongs to the whole process, so the old one is saved before the change.
    void SetUp() override {
        saved_ = fs::current_path();
        fs::create_directories(temp_.path() / "wörk" / "中");
        fs::current_path(temp_.path() / "wörk" / "中");
        // Read back from the system and not built from temp_.path(), because the reported current
        // folder has symbolic links resolved and may be spelled differently.
        cwd_ = WindowsForm(fs::current_path());
        parent_ = WindowsForm(fs::current_path().parent_path());
    }
    // Runs before temp_ is destroyed with the fixture, so the process has left the temporary
    // folder by then.
    void TearDown() override { fs::current_path(saved_); }

    static String Resolve(const String &path) {
        NolChar buffer[1024];
        const uint32_t length = GetFullPathName(path.c_str(), 1024, buffer);
        // 0 means failure, and a value of 1024 or more means the result did not fit. Either way
        // the buffer holds no usable path, and the marker matches none of the expected paths.
        if (length == 0 || length >= 1024) return NOL_TEXT("<failed>");
        return String(buffer, length);
    }

    TempFolder temp_;
    fs::path saved_;
    String cwd_;
    String parent_;
};

TEST_F(FullPathTest, ResolvesLexically) {
    // Following this link and then going up would lead to "/usr"; working on the text alone leads
    // back to the current folder.
    fs::create_directory_symlink("/usr/share", "link");
    // The steps are worked off from left to right: in "a\.\b\..\c" the "." is dropped and ".."
    // removes "b", leaving "a\c". Runs of separators shrink to one, a trailing one is kept, and
    // ".." at the root stays there. Names such as "..." or "..c" are ordinary.
    const struct {
        String input;
        String expected;
    } cases[] = {
        {NOL_TEXT("x.ptn"), cwd_ + NOL_TEXT("\\x.ptn")},
        {NOL_TEXT("."), cwd_},
        {NOL_TEXT(".\\"), cwd_ + NOL_TEXT("\\")},
        {NOL_TEXT(".."), parent_},
        {NOL_TEXT("..\\y"), parent_ + NOL_TEXT("\\y")},
        {NOL_TEXT("a\\.\\b\\..\\c"), cwd_ + NOL_TEXT("\\a\\c")},
        {NOL_TEXT("a//b\\\\\\c"), cwd_ + NOL_TEXT("\\a\\b\\c")},
        {NOL_TEXT("a/b/"), cwd_ + NOL_TEXT("\\a\\b\\")},
        {NOL_TEXT("é\\ü"), cwd_ + NOL_TEXT("\\é\\ü")},
        {NOL_TEXT("link\\.."), cwd_},  // the link is not followed to /usr
        {NOL_TEXT("\\tmp\\x"), NOL_TEXT("\\tmp\\x")},
        {NOL_TEXT("/tmp/x"), NOL_TEXT("\\tmp\\x")},
        {NOL_TEXT("/tmp//x///"), NOL_TEXT("\\tmp\\x\\")},
        {NOL_TEXT("\\"), NOL_TEXT("\\")},
        {NOL_TEXT("/"), NOL_TEXT("\\")},
        {NOL_TEXT("\\..\\..\\x"), NOL_TEXT("\\x")},
        {NOL_TEXT("\\a\\b\\..\\..\\..\\.."), NOL_TEXT("\\")},
        {NOL_TEXT("\\a\\b\\."), NOL_TEXT("\\a\\b")},
        {NOL_TEXT("\\a\\b\\.."), NOL_TEXT("\\a")},
        {NOL_TEXT("\\a\\b\\..\\"), NOL_TEXT("\\a\\")},
        {NOL_TEXT("\\a\\...\\.b\\..c"), NOL_TEXT("\\a\\...\\.b\\..c")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fs::path(c.input).string());
        EXPECT_EQ(Resolve(c.input), c.expected);
    }
}

TEST_F(FullPathTest, ReturnsLengthWhenItFitsAndUnitsNeededWhenNot) {
    const String path = NOL_TEXT("/a/b");
    const String expected = NOL_TEXT("\\a\\b");
    const auto length = static_cast<uint32_t>(expected.size());

    // With capacity 0 a null buffer is allowed and asks for the size: 4 characters plus the
    // terminator, so 5.
    EXPECT_EQ(GetFullPathName(path.c_str(), 0, nullptr), length + 1);

    std::vector<NolChar> buffer(length + 1, NOL_TEXT('#'));
    // Room for 4 units would hold the characters but not the terminator. The call returns 5 and
    // must leave the buffer alone, which the "#" filling shows.
    EXPECT_EQ(GetFullPathName(path.c_str(), length, buffer.data()), length + 1);
    EXPECT_EQ(String(buffer.begin(), buffer.end()), String(length + 1, NOL_TEXT('#')));

    EXPECT_EQ(GetFullPathName(path.c_str(), length + 1, buffer.data()), length);
    // Built from the bare pointer, so it also depends on the terminator having been written.
    EXPECT_EQ(String(buffer.data()), expected);
}

// Callers hold paths in 260 units: 259 characters fit, 260 do not.
TEST_F(FullPathTest, LimitOfFixedBuffersShowsInTheResult) {
    NolChar buffer[260];
    // 1 + 258 = 259 characters, and the terminator fills the last of the 260 units. One character
    // more needs 261 units, and that is the value returned.
    const String fits = NOL_TEXT("\\") + String(258, NOL_TEXT('a'));
    EXPECT_EQ(GetFullPathName(fits.c_str(), 260, buffer), 259u);
    const String tooLong = NOL_TEXT("\\") + String(259, NOL_TEXT('a'));
    EXPECT_EQ(GetFullPathName(tooLong.c_str(), 260, buffer), 261u);

    // The current folder counts towards the limit of a relative path.
    ASSERT_LT(cwd_.size(), 250u);
    // Leaves room for the current folder and one separator: with a folder of 40 characters this is
    // 218, and 40 + 1 + 218 = 259. The assertion above keeps the unsigned subtraction from
    // wrapping around.
    const String relativeFits(259 - cwd_.size() - 1, NOL_TEXT('r'));
    EXPECT_EQ(GetFullPathName(relativeFits.c_str(), 260, buffer), 259u);
    EXPECT_EQ(String(buffer), cwd_ + NOL_TEXT("\\") + relativeFits);
    const String relativeTooLong = relativeFits + NOL_TEXT("r");
    EXPECT_EQ(GetFullPathName(relativeTooLong.c_str(), 260, buffer), 261u);
}

TEST_F(FullPathTest, FailsForEmptyOrNullInput) {
    NolChar buffer[16];
    EXPECT_EQ(GetFullPathName(NOL_TEXT(""), 16, buffer), 0u);
    EXPECT_EQ(GetFullPathName(nullptr, 16, buffer), 0u);
    // A null buffer is an error as soon as the capacity is not 0, unlike the size query above. The
    // error check below applies to this last call.
    EXPECT_EQ(GetFullPathName(NOL_TEXT("x"), 16, nullptr), 0u);
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace nol::platform
