// Attributes, sizes, deletion, replacement and opening of files by UTF-16 names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace nol::platform {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// Checks the file calls against a small known tree that is rebuilt for each test: a file of five
// bytes, an empty file, and a folder with one file in it. The platform calls get wide paths from
// temp_.Wide(), while the checks look at the disk through the standard library, so a wrong name
// conversion cannot hide itself. Failure cases also verify that existing files keep their
// contents. Since tests change the tree, none may rely on what another one left.
class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(temp_.path() / "five.ptn", "12345");
        WriteFile(temp_.path() / "empty.ptn", "");
        fs::create_directory(temp_.path() / "sub");
        WriteFile(temp_.path() / "sub" / "inner.ptn", "inner");
    }
    TempFolder temp_;
};

TEST_F(FileTest, AttributesTellFilesFromFoldersAndReportWhatIsMissing) {
    // The error depends on where the path breaks: a missing last name is file-not-found, a missing
    // folder on the way is path-not-found. A regular file used as a folder, as in
    // "five.ptn\x.ptn", counts as the second kind. Both separators work, and a folder may carry a
    // trailing one.
    const struct {
        std::basic_string_view<NolChar> relative;
        uint32_t attributes;
        uint32_t error;  // for kInvalidFileAttributes
    } cases[] = {
        {NOL_TEXT("five.ptn"), kAttributeNormal, 0},
        {NOL_TEXT("sub"), kAttributeDirectory, 0},
        {NOL_TEXT("sub\\"), kAttributeDirectory, 0},
        {NOL_TEXT("sub/inner.ptn"), kAttributeNormal, 0},
        {NOL_TEXT("missing.ptn"), kInvalidFileAttributes, kErrorFileNotFound},
        {NOL_TEXT("missing\\x.ptn"), kInvalidFileAttributes, kErrorPathNotFound},
        {NOL_TEXT("five.ptn\\x.ptn"), kInvalidFileAttributes, kErrorPathNotFound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fs::path(c.relative).string());
        // The successful rows expect 0 afterwards, so a call that succeeds must not touch the last
        // error.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributes(temp_.Wide(c.relative).c_str()), c.attributes);
        EXPECT_EQ(LastError(), c.error);
    }
    EXPECT_EQ(GetFileAttributes(nullptr), kInvalidFileAttributes);
}

TEST_F(FileTest, AttributesMarkFilesWeCannotWriteReadOnly) {
    // Permission bits do not stop root from writing, so the read-only attribute would not show up.
    if (geteuid() == 0) GTEST_SKIP() << "root may write every file";
    fs::permissions(temp_.path() / "five.ptn", fs::perms::owner_read);
    EXPECT_EQ(GetFileAttributes(temp_.Wide(NOL_TEXT("five.ptn")).c_str()), kAttributeReadOnly);
}

TEST_F(FileTest, SizeIsReadForFilesOnly) {
    const struct {
        std::basic_string_view<NolChar> relative;
        bool ok;
        uint64_t size;
    } cases[] = {
        {NOL_TEXT("five.ptn"), true, 5},
        {NOL_TEXT("empty.ptn"), true, 0},
        {NOL_TEXT("sub"), false, 0},
        {NOL_TEXT("missing.ptn"), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fs::path(c.relative).string());
        // A nonzero start value proves that the size is really stored: "empty.ptn" must turn 77
        // into 0. After a failure the variable is not checked, so callers should not rely on its
        // value.
        uint64_t size = 77;
        EXPECT_EQ(GetFileSize(temp_.Wide(c.relative).c_str(), &size), c.ok);
        if (c.ok) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST_F(FileTest, SizeOfAFileBeyondFourGigabytes) {
    // 5368709123 bytes, which needs more than 32 bits; a size cut to 32 bits would come back as
    // 1073741827.
    const uint64_t large = (5ull << 30) + 3;
    fs::resize_file(temp_.path() / "empty.ptn", large);  // sparse
    uint64_t size = 0;
    ASSERT_TRUE(GetFileSize(temp_.Wide(NOL_TEXT("empty.ptn")).c_str(), &size));
    EXPECT_EQ(size, large);
}

TEST_F(FileTest, DeleteRemovesFilesButNotFolders) {
    EXPECT_TRUE(DeleteFile(temp_.Wide(NOL_TEXT("five.ptn")).c_str()));
    EXPECT_FALSE(fs::exists(temp_.path() / "five.ptn"));

    // A folder is refused with access-denied and its contents stay. This differs from the missing
    // file below, which was deleted at the start of the test.
    EXPECT_FALSE(DeleteFile(temp_.Wide(NOL_TEXT("sub")).c_str()));
    EXPECT_EQ(LastError(), kErrorAccessDenied);
    EXPECT_TRUE(fs::exists(temp_.path() / "sub" / "inner.ptn"));

    EXPECT_FALSE(DeleteFile(temp_.Wide(NOL_TEXT("five.ptn")).c_str()));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(FileTest, ReplacePutsTheSourceOverTheTarget) {
    WriteFile(temp_.path() / "new.ptn", "new content");
    ASSERT_TRUE(ReplaceFile(temp_.Wide(NOL_TEXT("new.ptn")).c_str(),
                            temp_.Wide(NOL_TEXT("five.ptn")).c_str()));
    EXPECT_EQ(ReadFile(temp_.path() / "five.ptn"), "new content");
    // The source is moved and not copied, so its old name disappears.
    EXPECT_FALSE(fs::exists(temp_.path() / "new.ptn"));

    // A target that does not exist yet is fine.
    ASSERT_TRUE(ReplaceFile(temp_.Wide(NOL_TEXT("five.ptn")).c_str(),
                            temp_.Wide(NOL_TEXT("six.ptn")).c_str()));
    EXPECT_EQ(ReadFile(temp_.path() / "six.ptn"), "new content");
}

TEST_F(FileTest, FailedReplaceLeavesBothFilesAlone) {
    EXPECT_FALSE(ReplaceFile(temp_.Wide(NOL_TEXT("missing.ptn")).c_str(),
                             temp_.Wide(NOL_TEXT("five.ptn")).c_str()));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_EQ(ReadFile(temp_.path() / "five.ptn"), "12345");

    // Here the source exists but the folder of the target does not, which gives path-not-found
    // where the missing source above gave file-not-found.
    EXPECT_FALSE(ReplaceFile(temp_.Wide(NOL_TEXT("five.ptn")).c_str(),
                             temp_.Wide(NOL_TEXT("no\\x.ptn")).c_str()));
    EXPECT_EQ(LastError(), kErrorPathNotFound);

    // POSIX rename() lets a folder replace an empty folder, so this refusal has to come from
    // ReplaceFile itself. The pair after it tries a file over a folder.
    fs::create_directory(temp_.path() / "empty");
    EXPECT_FALSE(
        ReplaceFile(temp_.Wide(NOL_TEXT("sub")).c_str(), temp_.Wide(NOL_TEXT("empty")).c_str()));
    EXPECT_FALSE(
        ReplaceFile(temp_.Wide(NOL_TEXT("five.ptn")).c_str(), temp_.Wide(NOL_TEXT("sub")).c_str()));
    EXPECT_EQ(ReadFile(temp_.path() / "five.ptn"), "12345");
    EXPECT_EQ(ReadFile(temp_.path() / "sub" / "inner.ptn"), "inner");
    EXPECT_TRUE(fs::is_directory(temp_.path() / "empty"));
}

TEST_F(FileTest, OpenUsesUtf8NamesOnDisk) {
    // Each row pairs a wide name with the UTF-8 bytes expected on disk. In the second row the
    // backslash must act as a separator and not become part of the file name.
    const struct {
        std::basic_string_view<NolChar> relative;
        std::string onDisk;
    } cases[] = {
        {NOL_TEXT("ü中𝄞.ptn"), "ü中𝄞.ptn"},
        {NOL_TEXT("sub\\é.ptn"), "sub/é.ptn"},
        {NOL_TEXT("\xD800lone.ptn"), "\xEF\xBF\xBDlone.ptn"},  // a lone surrogate becomes U+FFFD
        {NOL_TEXT("update."),
         "update"},  // trailing dots of the last step are dropped, as on Windows
        {NOL_TEXT("a.b.."), "a.b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.onDisk);
        {
            // The inner scope closes the file before it is read back; until then the text may
            // still sit in the stream's buffer.
            UniqueFile file(OpenFile(temp_.Wide(c.relative).c_str(), "wb"));
            ASSERT_TRUE(file);
            std::fputs("text", file.get());
            // The descriptor must be close-on-exec, so that a program started by this process does
            // not inherit the open file.
            EXPECT_NE(fcntl(fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0);
        }
        // Opens the file by its expected disk name, which proves the conversion independently of
        // OpenFile. The reopening below then shows that reading maps the wide name in the same way
        // as writing.
        EXPECT_EQ(ReadFile(temp_.path() / c.onDisk), "text");
        UniqueFile again(OpenFile(temp_.Wide(c.relative).c_str(), "rb"));
        EXPECT_TRUE(again);
    }
}

TEST_F(FileTest, OpenFailsForFoldersAndMissingFiles) {
    // On Linux, fopen() with a read mode succeeds on a folder and only later reads fail, so the
    // refusal needs a check of its own.
    EXPECT_EQ(OpenFile(temp_.Wide(NOL_TEXT("sub")).c_str(), "rb"), nullptr);
    EXPECT_EQ(LastError(), kErrorAccessDenied);
    EXPECT_EQ(OpenFile(temp_.Wide(NOL_TEXT("missing.ptn")).c_str(), "rb"), nullptr);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_EQ(OpenFile(temp_.Wide(NOL_TEXT("five.ptn")).c_str(), nullptr), nullptr);
    EXPECT_EQ(OpenFile(nullptr, "rb"), nullptr);
}

TEST_F(FileTest, MappedFilesReadAndWriteWholeContents) {
    // One object is used for several files in a row without a Close() between them, so each open
    // has to replace the mapping before it.
    MappedFile read;
    ASSERT_TRUE(read.OpenForReading(temp_.Wide(NOL_TEXT("five.ptn")).c_str()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(read.data()), read.size()), "12345");
    // An empty file must open successfully although mmap() rejects a length of zero.
    ASSERT_TRUE(read.OpenForReading(temp_.Wide(NOL_TEXT("empty.ptn")).c_str()));
    EXPECT_EQ(read.size(), 0u);
    EXPECT_FALSE(read.OpenForReading(temp_.Wide(NOL_TEXT("missing.ptn")).c_str()));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_FALSE(read.OpenForReading(temp_.Wide(NOL_TEXT("sub")).c_str()));
    // Closing succeeds even though the last two opens failed and left nothing to close.
    EXPECT_TRUE(read.Close());

    {
        MappedFile write;
        // Created new, owner-only: an existing file (or a link planted there) is refused.
        EXPECT_FALSE(write.CreateForWriting(temp_.Wide(NOL_TEXT("five.ptn")).c_str(), 3));
        EXPECT_EQ(ReadFile(temp_.path() / "five.ptn"), "12345");
        // The size is fixed at creation, and the copy below fills exactly those 3 bytes. Fatal,
        // since writableData() must not be written through after a failure.
        ASSERT_TRUE(write.CreateForWriting(temp_.Wide(NOL_TEXT("three.ptn")).c_str(), 3));
        std::memcpy(write.writableData(), "abc", 3);
        // Closed explicitly so that a failure while finishing the file is noticed; the contents
        // are checked only afterwards.
        EXPECT_TRUE(write.Close());
    }
    EXPECT_EQ(ReadFile(temp_.path() / "three.ptn"), "abc");
    EXPECT_EQ(fs::status(temp_.path() / "three.ptn").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    MappedFile empty;
    // Size zero still has to create the file, even though there is nothing to map.
    ASSERT_TRUE(empty.CreateForWriting(temp_.Wide(NOL_TEXT("new.ptn")).c_str(), 0));
    EXPECT_TRUE(empty.Close());
    EXPECT_EQ(ReadFile(temp_.path() / "new.ptn"), "");
    EXPECT_FALSE(empty.CreateForWriting(temp_.Wide(NOL_TEXT("nofolder\\x.ptn")).c_str(), 4));
}

}  // namespace
}  // namespace nol::platform
