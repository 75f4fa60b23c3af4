// Exclusive creation, regular-file reads, no-replace moves, access copies, folder locks and the
// file-fault switch: the services the all-or-nothing commit of a set is built on.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace nol::platform {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// Fixture for the tests below. Each test gets a temporary folder of its own, so fixed names such
// as a.ptn cannot clash between tests.
class FileCommitTest : public ::testing::Test {
  protected:
    // The fault switch is set through free functions and outlives the fixture. Disarming it here
    // also covers a test that an ASSERT ended early; otherwise the armed fault would hit the next
    // test.
    void TearDown() override { FailFileOperationAt(0); }
    // Returns a String by value, so the pointer from W(...).c_str() is good only until the end of
    // the full expression. Use it directly as a call argument and never store it.
    String W(std::basic_string_view<NolChar> relative) { return temp_.Wide(relative); }
    TempFolder temp_;
};

TEST_F(FileCommitTest, CreateNewFileRefusesEverythingAlreadyThere) {
    WriteFile(temp_.path() / "old.ptn", "old");
    fs::create_directory(temp_.path() / "folder.ptn");
    std::vector<std::basic_string_view<NolChar>> names = {NOL_TEXT("old.ptn"),
                                                          NOL_TEXT("folder.ptn")};
#if !defined(_WIN32)  // links need a privilege on Windows
    // A creation that followed this link would make outside.ptn and appear to succeed; the last
    // check of the test looks for that file.
    fs::create_symlink(temp_.path() / "outside.ptn", temp_.path() / "dangling.ptn");
    fs::create_symlink(temp_.path() / "old.ptn", temp_.path() / "link.ptn");
    names.insert(names.end(), {NOL_TEXT("dangling.ptn"), NOL_TEXT("link.ptn")});
#endif
    for (std::basic_string_view<NolChar> name : names) {
        SCOPED_TRACE(fs::path(name).string());
        // Clears the code left by the previous name, which would otherwise satisfy the check below
        // even if this call set none.
        SetLastError(0);
        EXPECT_EQ(CreateNewFile(W(name).c_str(), FileContent::kPrivate), nullptr);
        EXPECT_EQ(LastError(), kErrorFileExists);
    }
    EXPECT_EQ(ReadFile(temp_.path() / "old.ptn"), "old");
    EXPECT_FALSE(fs::exists(temp_.path() / "outside.ptn"));
}

#if !defined(_WIN32)  // POSIX modes; the Windows access lists are in win32_test.cpp
TEST_F(FileCommitTest, CreatedFilesAreOwnerOnlyForPrivateContent) {
    // The umask belongs to the whole process, so it is put back after the loop. With 022 a file
    // created as 0666 would end as 0644, so the 0600 expected for private content cannot come from
    // the mask.
    const mode_t previous = umask(022);
    for (auto [name, content, mode] :
         {std::tuple{NOL_TEXT("private.ptn"), FileContent::kPrivate, 0600},
          std::tuple{NOL_TEXT("shared.ptn"), FileContent::kShared, 0644}}) {
        std::FILE *file = CreateNewFile(W(name).c_str(), content);
        ASSERT_NE(file, nullptr);
        // The qualifier picks the stream function; the WriteFile brought in by the using
        // declaration takes a path and contents.
        EXPECT_TRUE(platform::WriteFile(file, "abc", 3));
        EXPECT_TRUE(FlushFile(file));
        EXPECT_TRUE(CloseFile(file));
        struct stat info;
        ASSERT_EQ(stat((temp_.path() / fs::path(name)).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, static_cast<mode_t>(mode));
    }
    umask(previous);
    EXPECT_EQ(ReadFile(temp_.path() / "private.ptn"), "abc");
}

// A plain read-only open of a FIFO waits for a writer, and none ever comes here, so a regression
// would show as a hang and not as a failed check.
TEST_F(FileCommitTest, ReadingRefusesFifosAndFoldersWithoutBlocking) {
    ASSERT_EQ(mkfifo((temp_.path() / "pipe.ptn").c_str(), 0600), 0);
    fs::create_directory(temp_.path() / "sub");
    EXPECT_EQ(GetFileAttributes(W(NOL_TEXT("pipe.ptn")).c_str()), kAttributeDevice);
    EXPECT_EQ(OpenFileForReading(W(NOL_TEXT("pipe.ptn")).c_str()), nullptr);
    EXPECT_EQ(OpenFileForReading(W(NOL_TEXT("sub")).c_str()), nullptr);
    EXPECT_EQ(OpenFileForReading(W(NOL_TEXT("missing.ptn")).c_str()), nullptr);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    WriteFile(temp_.path() / "real.ptn", "xy");
    UniqueFile file(OpenFileForReading(W(NOL_TEXT("real.ptn")).c_str()));
    ASSERT_NE(file, nullptr);
    char bytes[3] = {};
    // Asks for one byte more than the file holds: a count of 2 shows that both bytes arrived and
    // that the file ended there.
    EXPECT_EQ(std::fread(bytes, 1, 3, file.get()), 2u);

    DirectoryEnumeration listing;
    DirectoryEntry entry;
    ASSERT_TRUE(listing.Open(W(NOL_TEXT("*")).c_str(), &entry));
    bool sawPipe = false;
    while (listing.Next(&entry)) {
        if (entry.name == NOL_TEXT("pipe.ptn")) sawPipe = entry.attributes == kAttributeDevice;
    }
    EXPECT_TRUE(sawPipe);
}
#endif

TEST_F(FileCommitTest, MoveFileNeverReplaces) {
    WriteFile(temp_.path() / "a.ptn", "a");
    WriteFile(temp_.path() / "b.ptn", "b");
    EXPECT_FALSE(MoveFile(W(NOL_TEXT("a.ptn")).c_str(), W(NOL_TEXT("b.ptn")).c_str()));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    EXPECT_EQ(ReadFile(temp_.path() / "b.ptn"), "b");
    EXPECT_TRUE(MoveFile(W(NOL_TEXT("a.ptn")).c_str(), W(NOL_TEXT("c.ptn")).c_str()));
    EXPECT_EQ(ReadFile(temp_.path() / "c.ptn"), "a");
    EXPECT_FALSE(fs::exists(temp_.path() / "a.ptn"));
    // The successful move took a.ptn away, so the same source now has to be reported as not found.
    EXPECT_FALSE(MoveFile(W(NOL_TEXT("a.ptn")).c_str(), W(NOL_TEXT("d.ptn")).c_str()));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_TRUE(FlushFolder(temp_.Wide(NOL_TEXT("")).c_str()));
}

#if !defined(_WIN32)
TEST_F(FileCommitTest, CopyFileAccessCarriesTheMode) {
    WriteFile(temp_.path() / "old.ptn", "old");
    WriteFile(temp_.path() / "new.ptn", "new");
    // The two files start with different modes, 0600 and 0777, so equal modes afterwards can only
    // come from the copy.
    fs::permissions(temp_.path() / "old.ptn", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(temp_.path() / "new.ptn", fs::perms::all);
    ASSERT_TRUE(CopyFileAccess(W(NOL_TEXT("old.ptn")).c_str(), W(NOL_TEXT("new.ptn")).c_str()));
    EXPECT_EQ(fs::status(temp_.path() / "new.ptn").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // Giving a file to another user needs root, so for other users the test ends with the mode
    // check.
    if (geteuid() == 0) {
        // Root gives the new file the old file's owner, as a replaced pattern file keeps it.
        ASSERT_EQ(chown((temp_.path() / "old.ptn").c_str(), 65534, 65534), 0);
        ASSERT_TRUE(CopyFileAccess(W(NOL_TEXT("old.ptn")).c_str(), W(NOL_TEXT("new.ptn")).c_str()));
        struct stat info;
        ASSERT_EQ(stat((temp_.path() / "new.ptn").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
    }
}
#endif

TEST_F(FileCommitTest, FolderLockKeepsASecondHolderOutUntilReleased) {
    FolderLock first, second;
    ASSERT_TRUE(first.TryAcquire(temp_.Wide(NOL_TEXT("")).c_str()));
    // A second holder in another thread, as another process would be.
    bool acquired = true;
    uint32_t error = 0;
    std::thread([&] {
        acquired = second.TryAcquire(temp_.Wide(NOL_TEXT("")).c_str());
        // Read on the thread that made the call and straight after it, since a last-error code can
        // be kept per thread. The join then makes both results readable outside.
        error = LastError();
    }).join();
    EXPECT_FALSE(acquired);
    EXPECT_EQ(error, kErrorLockViolation);
    first.Release();
    // The holder that was refused is used again, so a failed attempt must leave it able to
    // acquire.
    EXPECT_TRUE(second.TryAcquire(temp_.Wide(NOL_TEXT("")).c_str()));
    FolderLock missing;
    EXPECT_FALSE(missing.TryAcquire(W(NOL_TEXT("nosuch")).c_str()));
}

TEST_F(FileCommitTest, TheKthFileOperationFails) {
    // create, write, flush, close, move, delete: six operations; each in turn fails.
    for (uint64_t k = 1; k <= 7; ++k) {
        SCOPED_TRACE(k);
        // Failed rounds leave files behind: k = 5 leaves a.ptn and k = 6 leaves b.ptn. A leftover
        // a.ptn would make the exclusive creation fail for the wrong reason. These removals go
        // through the standard library, before the switch is armed.
        fs::remove(temp_.path() / "a.ptn");
        fs::remove(temp_.path() / "b.ptn");
        FailFileOperationAt(k);
        bool ok = false;
        if (std::FILE *file = CreateNewFile(W(NOL_TEXT("a.ptn")).c_str(), FileContent::kPrivate)) {
            const bool written = platform::WriteFile(file, "x", 1) && FlushFile(file);
            // CloseFile stands first so that the stream is closed even after a failed write or
            // flush. With k = 3 the flush fails, the close still runs, and the move and delete are
            // skipped.
            ok = CloseFile(file) && written &&
                 MoveFile(W(NOL_TEXT("a.ptn")).c_str(), W(NOL_TEXT("b.ptn")).c_str()) &&
                 DeleteFile(W(NOL_TEXT("b.ptn")).c_str());
        }
        EXPECT_EQ(ok, k == 7);
        if (!ok) {
            EXPECT_EQ(LastError(), kErrorDiskFull);
        } else {
            // Six after several earlier rounds means that arming the switch also restarts the
            // count.
            EXPECT_EQ(FileOperationCount(), 6u);
        }
    }
}

TEST_F(FileCommitTest, AShortWriteLeavesHalfItsBytesAndAStopFailsTheRest) {
    // Operations: 1 create, 2 write (short), 3 close, 4 create, 5 close. The short write reaches
    // the file; with a stop at 4, nothing after it happens.
    for (const uint64_t stop : {uint64_t{0}, uint64_t{4}}) {
        SCOPED_TRACE(stop);
        fs::remove(temp_.path() / "a.ptn");
        fs::remove(temp_.path() / "b.ptn");
        // The second operation is the write, so 5 of its 10 bytes reach the file. A stop of 0
        // means that later operations work again.
        FailFileOperationShortAt(2, stop);
        std::FILE *file = CreateNewFile(W(NOL_TEXT("a.ptn")).c_str(), FileContent::kPrivate);
        ASSERT_NE(file, nullptr);
        SetLastError(0);
        EXPECT_FALSE(platform::WriteFile(file, "0123456789", 10));
        EXPECT_EQ(LastError(), kErrorDiskFull);
        // The close is operation 3, before the stop at 4, so it succeeds in both rounds.
        EXPECT_TRUE(CloseFile(file));
        EXPECT_EQ(ReadFile(temp_.path() / "a.ptn"), "01234");
        // A new name is needed because a.ptn still exists and would be refused for that alone.
        // This is operation 4, the first one the stop reaches.
        std::FILE *second = CreateNewFile(W(NOL_TEXT("b.ptn")).c_str(), FileContent::kPrivate);
        EXPECT_EQ(second != nullptr, stop == 0);
        if (second != nullptr) {
            EXPECT_TRUE(CloseFile(second));
        }
        FailFileOperationAt(0);
    }
}

}  // namespace
}  // namespace nol::platform
