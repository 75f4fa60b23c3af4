// Folder locks: shared and exclusive holders of the lock file, the folder's identity under its
// spellings, lock names taken by something that is not a file, the removal by the last holder,
// and (as root) that a user who cannot write the folder cannot hold its writers off.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/test_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/as_nobody.h"
#endif

namespace nol::platform {
namespace {

using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
  protected:
    String Folder() const { return temp_.Wide(); }
    fs::path LockFile() const { return temp_.path() / "~nol_lock"; }
    // A new holder of the folder in `mode`: what it found.
    LockStatus Try(FolderLock &lock, LockMode mode) const {
        EXPECT_TRUE(lock.Open(Folder().c_str()));
        return lock.TryLock(mode);
    }
    TempFolder temp_;
};

TEST_F(FolderLockTest, ReadersShareTheFolderAndKeepItsWriterOut) {
    FolderLock first, second, writer;
    ASSERT_EQ(Try(first, LockMode::kShared), LockStatus::kHeld);
    EXPECT_TRUE(fs::is_regular_file(LockFile()));
    EXPECT_EQ(Try(second, LockMode::kShared), LockStatus::kHeld);
    EXPECT_EQ(Try(writer, LockMode::kExclusive), LockStatus::kBusy);
    EXPECT_EQ(LastError(), kErrorLockViolation);
    first.Unlock();
    EXPECT_TRUE(fs::exists(LockFile())) << "another reader still holds it";
    EXPECT_EQ(writer.TryLock(LockMode::kExclusive), LockStatus::kBusy);
    second.Unlock();
    EXPECT_FALSE(fs::exists(LockFile())) << "the last holder removes the lock file";
    ASSERT_EQ(writer.TryLock(LockMode::kExclusive), LockStatus::kHeld);
    EXPECT_EQ(first.TryLock(LockMode::kShared), LockStatus::kBusy) << "a writer keeps readers out";
    EXPECT_EQ(second.TryLock(LockMode::kExclusive), LockStatus::kBusy);
    writer.Release();
    EXPECT_FALSE(fs::exists(LockFile()));
    EXPECT_EQ(first.TryLock(LockMode::kExclusive), LockStatus::kHeld);
}

// The last holder removes the lock file just after a newcomer opened it and before the newcomer
// locks it: the newcomer's lock is on a file without a name, which keeps nobody out. It must
// notice and take the lock on the folder's lock file proper.
FolderLock *g_leaving = nullptr;

TEST_F(FolderLockTest, ANewcomerWhoseLockFileIsRemovedUnderItStartsAgain) {
    for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
        FolderLock leaving, newcomer, third;
        ASSERT_EQ(Try(leaving, LockMode::kExclusive), LockStatus::kHeld);
        g_leaving = &leaving;
        SetFolderLockHook([] {
            SetFolderLockHook(nullptr);
            g_leaving->Release();
        });
        EXPECT_EQ(Try(newcomer, mode), LockStatus::kHeld);
        SetFolderLockHook(nullptr);
        EXPECT_FALSE(leaving.held());
        EXPECT_TRUE(fs::is_regular_file(LockFile()));
        EXPECT_EQ(Try(third, LockMode::kExclusive), LockStatus::kBusy)
            << "the newcomer holds the folder's lock file, not a removed one";
    }
}

TEST_F(FolderLockTest, ALockFileLeftByAKilledHolderIsTakenAndRemoved) {
    WriteFile(LockFile(), "");
    FolderLock lock;
    ASSERT_EQ(Try(lock, LockMode::kShared), LockStatus::kHeld);
    lock.Release();
    EXPECT_FALSE(fs::exists(LockFile()));
}

TEST_F(FolderLockTest, TheIdentityIsTheFoldersNotItsSpelling) {
    fs::create_directory(temp_.path() / "a");
    fs::create_directory(temp_.path() / "b");
    FolderLock a, again, b;
    ASSERT_TRUE(a.Open(temp_.Wide(NOL_TEXT("a")).c_str()));
    ASSERT_TRUE(again.Open(temp_.Wide(NOL_TEXT("b\\..\\a\\")).c_str()));
    ASSERT_TRUE(b.Open(temp_.Wide(NOL_TEXT("b")).c_str()));
    EXPECT_EQ(a.identity(), again.identity());
    EXPECT_NE(a.identity(), b.identity());
#if defined(_WIN32)
    FolderLock upper;
    ASSERT_TRUE(upper.Open(temp_.Wide(NOL_TEXT("A")).c_str()));
    EXPECT_EQ(a.identity(), upper.identity()) << "Windows names ignore case";
#else
    fs::create_directory_symlink(temp_.path() / "a", temp_.path() / "alias");
    FolderLock alias;
    ASSERT_TRUE(alias.Open(temp_.Wide(NOL_TEXT("alias")).c_str()));
    EXPECT_EQ(a.identity(), alias.identity());
    // One folder under two names is one lock: the alias waits for the holder of the other name.
    ASSERT_EQ(a.TryLock(LockMode::kExclusive), LockStatus::kHeld);
    EXPECT_EQ(alias.TryLock(LockMode::kShared), LockStatus::kBusy);
#endif
    FolderLock missing;
    EXPECT_FALSE(missing.Open(temp_.Wide(NOL_TEXT("nosuch")).c_str()));
    WriteFile(temp_.path() / "file", "x");
    EXPECT_FALSE(missing.Open(temp_.Wide(NOL_TEXT("file")).c_str())) << "not a folder";
}

TEST_F(FolderLockTest, ALockNameTakenByAFolderIsRefusedNotFollowed) {
    fs::create_directory(LockFile());
    for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
        FolderLock lock;
        EXPECT_EQ(Try(lock, mode), LockStatus::kNotAFile);
        EXPECT_FALSE(lock.held());
    }
    EXPECT_TRUE(fs::is_directory(LockFile())) << "left as it was";
    FolderLock compat;
    EXPECT_FALSE(compat.TryAcquire(Folder().c_str()));
    EXPECT_NE(LastError(), kErrorLockViolation);
}

#if !defined(_WIN32)  // links and FIFOs as POSIX makes them
TEST_F(FolderLockTest, ALockNameTakenByALinkOrAFifoIsRefusedNotFollowed) {
    const fs::path outside = temp_.path() / "outside";
    struct Case {
        const char *what;
        void (*make)(const fs::path &lock, const fs::path &outside);
    };
    const Case cases[] = {
        {"a dangling link",
         [](const fs::path &lock, const fs::path &out) { fs::create_symlink(out, lock); }},
        {"a link to a file",
         [](const fs::path &lock, const fs::path &out) {
             WriteFile(out, "host");
             fs::create_symlink(out, lock);
         }},
        {"a FIFO", [](const fs::path &lock, const fs::path &) { mkfifo(lock.c_str(), 0600); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(LockFile());
        fs::remove(outside);
        c.make(LockFile(), outside);
        FolderLock lock;
        EXPECT_EQ(Try(lock, LockMode::kExclusive), LockStatus::kNotAFile);
        lock.Release();
        EXPECT_TRUE(fs::symlink_status(LockFile()).type() != fs::file_type::regular);
        if (fs::exists(outside)) {
            EXPECT_EQ(testing::ReadFile(outside), "host");
        }
    }
    EXPECT_FALSE(fs::exists(outside)) << "the dangling link made nothing";
}

TEST_F(FolderLockTest, TheLockFileIsCreatedOwnerOnly) {
    const mode_t previous = umask(0);
    FolderLock lock;
    ASSERT_EQ(Try(lock, LockMode::kShared), LockStatus::kHeld);
    struct stat info {};
    ASSERT_EQ(lstat(LockFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    umask(previous);
}

// Holders that come and go without pause in several threads (as processes would: each lock is
// its own open file): no writer ever overlaps another holder, although last holders keep removing
// the lock file that newcomers have just opened.
TEST_F(FolderLockTest, HoldersThatComeAndGoNeverOverlapAWriter) {
    std::atomic<int> readers{0}, writers{0}, overlaps{0}, heldCount{0};
    auto work = [&](int seed) {
        for (int i = 0; i < 400; ++i) {
            const bool write = (i + seed) % 3 == 0;
            FolderLock lock;
            if (!lock.Open(Folder().c_str())) {
                ++overlaps;
                return;
            }
            if (lock.TryLock(write ? LockMode::kExclusive : LockMode::kShared) !=
                LockStatus::kHeld) {
                continue;
            }
            ++heldCount;
            if (write) {
                if (writers.fetch_add(1) != 0 || readers.load() != 0) ++overlaps;
                std::this_thread::yield();
                --writers;
            } else {
                ++readers;
                if (writers.load() != 0) ++overlaps;
                std::this_thread::yield();
                --readers;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) threads.emplace_back(work, t);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(heldCount.load(), 100);
    EXPECT_FALSE(fs::exists(LockFile()));
}

using nol::test::AsNobody;

TEST_F(FolderLockTest, AUserWhoCannotWriteTheFolderCannotHoldItsWritersOff) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    fs::permissions(temp_.path(), fs::perms(0755));
    const String folder = Folder();
    const std::string os = temp_.path().string();
    // Without a lock file it cannot make one, and it may not open the one a writer holds.
    EXPECT_EQ(AsNobody([&] {
                  FolderLock lock;
                  if (!lock.Open(folder.c_str())) return 1;
                  return lock.TryLock(LockMode::kShared) == LockStatus::kCannotCreate ? 0 : 2;
              }),
              0);
    FolderLock writer;
    ASSERT_EQ(Try(writer, LockMode::kExclusive), LockStatus::kHeld);
    EXPECT_EQ(AsNobody([&] {
                  FolderLock lock;
                  if (!lock.Open(folder.c_str())) return 1;
                  return lock.TryLock(LockMode::kShared) == LockStatus::kNotOpenable ? 0 : 2;
              }),
              0);
    writer.Release();
    // A holder killed while it held the folder leaves its lock file behind.
    const pid_t killed = fork();
    if (killed == 0) {
        FolderLock held;
        _exit(held.TryAcquire(folder.c_str()) ? 0 : 1);
    }
    int status = 0;
    waitpid(killed, &status, 0);
    ASSERT_TRUE(fs::exists(LockFile()));
    // What the user can open (the folder, its files) it may flock as it likes; the lock file it
    // cannot open: the writer gets in.
    WriteFile(temp_.path() / "a.ptn", "x");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        const int dir = open(os.c_str(), O_RDONLY | O_DIRECTORY);
        const int file = open((os + "/a.ptn").c_str(), O_RDONLY);
        const int lockFile = open((os + "/~nol_lock").c_str(), O_RDONLY);
        const bool locked = dir >= 0 && file >= 0 && flock(dir, LOCK_EX | LOCK_NB) == 0 &&
                            flock(file, LOCK_EX | LOCK_NB) == 0;
        const char answer = lockFile >= 0 && flock(lockFile, LOCK_SH | LOCK_NB) == 0 ? 'L'
                            : locked                                                 ? 'y'
                                                                                     : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(102);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(Try(writer, LockMode::kExclusive), LockStatus::kHeld);
    writer.Release();
    EXPECT_FALSE(fs::exists(LockFile()));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}
#endif

}  // namespace
}  // namespace nol::platform
