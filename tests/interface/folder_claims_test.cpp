// The folder locks of the exported calls: readers share a set, a writer waits for its readers
// (for the wait given, with a line that says who holds the folder), one folder under two
// spellings is one claim and two folders are two whatever their case, a reader that finds an
// unfinished commit takes the folder to recover it, a lock name that is not a file stops the call,
// and a user who cannot write a set reads it without holding anyone off. Linked with the static
// libraries: the claims are driven directly as well as through the exported functions.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/as_nobody.h"
#endif

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "nolpatch/nolpatch.h"
#include "pipeline/folder_claims.h"
#include "pipeline/pattern_session.h"
#include "platform/platform.h"
#include "support/callback_recorder.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/update_calls.h"
#include "support/wide.h"

namespace nol {
namespace {

namespace fs = std::filesystem;
using test::CallbackRecorder;
using test::LibPath;
using test::Rules;
using test::TempDir;
using test::WString;
using FileSet = std::map<std::string, std::string>;

// Maps each file name to its full content, so two folders compare with ==. is_regular_file follows
// links, hence the separate symlink check. Subfolders, links and FIFOs are left out, which lets a
// set with an odd object under the lock name still compare equal to oldRaw_.
FileSet Raw(const fs::path &folder) {
    FileSet out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            out[entry.path().filename().string()] = test::ReadFile(entry.path());
        }
    }
    return out;
}

// A substring match, so a test can check the fixed part of a message and leave out the folder name
// inside it.
bool Contains(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &line : lines) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

class Claims : public ::testing::Test {
  protected:
    // Builds one update for the whole suite: a.ptn differs between old and new, b.ptn has the same
    // rules in both, and d.ptn exists only in new. The tests work on copies of old, because
    // oldRaw_ is captured from it once.
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        const fs::path root = shared_->path();
        for (const char *d : {"old", "new", "temp"}) fs::create_directory(root / d);
        test::WritePatternFile(root / "old" / "a.ptn", Rules(1, 300));
        test::WritePatternFile(root / "old" / "b.ptn", Rules(2, 300));
        test::WritePatternFile(root / "new" / "a.ptn", Rules(4, 300));
        test::WritePatternFile(root / "new" / "b.ptn", Rules(2, 300));
        test::WritePatternFile(root / "new" / "d.ptn", Rules(5, 200));
        ASSERT_EQ(test::BuildUpdate(root / "old", root / "new", root / "update.dif", root / "temp"),
                  ERR_SUCCESS);
        // The expected result comes from applying the update in place to a copy of old, not from
        // the new folder. newRaw_ is therefore byte for byte what an undisturbed apply leaves
        // behind.
        fs::copy(root / "old", root / "reference");
        ASSERT_EQ(ApplyInto(root / "reference", root / "reference", nullptr), ERR_SUCCESS);
        oldRaw_ = Raw(root / "old");
        newRaw_ = Raw(root / "reference");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    // The injected fault is global state that outlives a test, so it is switched off here even
    // when an assertion left the test early.
    void TearDown() override { platform::FailFileOperationAt(0); }

    // An empty temp selects the suite's shared temporary folder. Applying in place is src and dst
    // naming the same folder.
    static int32_t ApplyInto(const fs::path &src, const fs::path &dst, CallbackRecorder *rec,
                             const fs::path &temp = {}) {
        const fs::path root = shared_->path();
        return test::ApplyUpdate(src, root / "update.dif", dst, temp.empty() ? root / "temp" : temp,
                                 rec);
    }
    int32_t Hash(const fs::path &set, CallbackRecorder *rec = nullptr) {
        std::array<char, 17> buf{};
        return NolGetHash(LibPath(set.string()).c_str(), LibPath(Temp().string()).c_str(),
                          buf.data(), 17, rec ? &CallbackRecorder::Callback : nullptr, rec, 0, 0);
    }
    // Deletes the folder before copying, so a lock file, journal or partial result from an earlier
    // round under the same name cannot leak into the next one.
    fs::path FreshOld(const std::string &name) {
        const fs::path folder = dir_.path() / name;
        fs::remove_all(folder);
        fs::copy(shared_->path() / "old", folder);
        return folder;
    }
    // A temporary folder of this test's own.
    fs::path Temp() {
        const fs::path folder = dir_.path() / "temp";
        fs::create_directories(folder);
        return folder;
    }
    // Crashes an apply into `dst` in the middle of its renames: a journal is left for the next
    // call on the folder.
    void LeaveUnfinishedCommit(const fs::path &src, const fs::path &dst) {
        // When src and dst are the same folder, the second pass just replaces the first copy.
        for (const fs::path &folder : {src, dst}) {
            fs::remove_all(folder);
            fs::copy(shared_->path() / "old", folder);
        }
        // A run without faults comes first: it must succeed, and its operation count is the
        // highest crash point worth trying.
        platform::FailFileOperationAt(0);
        ASSERT_EQ(ApplyInto(src, dst, nullptr, Temp()), ERR_SUCCESS);
        const uint64_t operations = platform::FileOperationCount();
        // Goes backwards from the last operation, each time on fresh copies. With 40 operations it
        // tries k = 40, then 39, and so on, and stops at the first k that leaves what the check
        // below wants.
        for (uint64_t k = operations; k > 0; --k) {
            fs::remove_all(dst);
            fs::copy(shared_->path() / "old", dst);
            if (src != dst) {
                fs::remove_all(src);
                fs::copy(shared_->path() / "old", src);
            }
            // Every operation from k on fails, not just the k-th, so the apply cannot tidy up
            // after its own error. That is what makes it resemble a process that died.
            platform::FailFileOperationsFrom(k);
            ApplyInto(src, dst, nullptr, Temp());
            // The fault has to be off before returning, since the caller goes on to run operations
            // that must succeed on this folder.
            platform::FailFileOperationAt(0);
            if (fs::exists(dst / "~nol_journal") && Raw(dst) != oldRaw_) return;
        }
        FAIL() << "no crash point left a journal behind";
    }
    // A claim object's call: true when it acquired every folder.
    struct Call {
        // The short default wait keeps the tests that expect a refusal quick; the exported calls
        // would wait 10000 ms.
        explicit Call(uint32_t wait = 300)
            : session(&CallbackRecorder::Callback, &rec, nullptr, nullptr, true, true),
              claims(wait) {}
        // The declaration order matters: the session is given the address of rec, so rec must be
        // built before it and destroyed after it. The claims, declared last, go first.
        CallbackRecorder rec;
        PatternSession session;
        FolderClaims claims;
    };
    // Adds a trailing backslash on every platform. The spellings test also passes names without
    // it, which must still count as the same folder.
    static WString Folder(const fs::path &path) { return LibPath(path.string()) + NOL_TEXT("\\"); }

    static inline TempDir *shared_ = nullptr;
    static inline FileSet oldRaw_, newRaw_;
    TempDir dir_;
};

TEST_F(Claims, TheWaitIsTheOneGivenAndItsLineSaysTheHolderIsTheLibrary) {
    EXPECT_EQ(kFolderWaitMilliseconds, 10000u) << "the wait of the exported calls";
    const fs::path set = FreshOld("set");
    // Held until the test ends, so the reader can never succeed. The holder lives in the same
    // process, which shows that the lock works between lock objects and not just between
    // processes.
    platform::FolderLock writer;
    ASSERT_TRUE(writer.TryAcquire(Folder(set).c_str()));
    Call reader(300);
    reader.claims.Add(Folder(set).c_str(), FolderRole::kRead);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader.claims.Acquire(reader.session));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // The upper bound lies below the 10000 ms of the exported calls, so a claim that ignored its
    // own wait and used that constant would fail here.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(reader.session.resultCode(), ERR_DISK_ACCESS);
    EXPECT_TRUE(Contains(reader.rec.Lines(LOG_ERROR),
                         "is in use by another operation of the library; gave up after 300 ms."));
}

TEST_F(Claims, ReadersShareASetAndItsWriterWaitsForThemAll) {
    const fs::path set = FreshOld("set");
    const fs::path tempA = dir_.path() / "ta", tempB = dir_.path() / "tb";
    fs::create_directory(tempA);
    fs::create_directory(tempB);
    {
        // Two readers of one set with separate temporary folders, both kept alive to the end of
        // this block so that the later claims meet them.
        Call first, second;
        first.claims.AddSet(Folder(set).c_str());
        first.claims.Add(Folder(tempA).c_str(), FolderRole::kTemporary);
        second.claims.AddSet(Folder(set).c_str());
        second.claims.Add(Folder(tempB).c_str(), FolderRole::kTemporary);
        ASSERT_TRUE(first.claims.Acquire(first.session));
        // The streamed text is evaluated only when the assertion fails, so indexing the error
        // lines does no harm on success, when there may be none.
        ASSERT_TRUE(second.claims.Acquire(second.session)) << second.rec.Lines(LOG_ERROR)[0];
        // Both sets of a build are read too: a build beside them holds nothing off.
        Call build;
        build.claims.AddSet(Folder(set).c_str());
        build.claims.AddSet(Folder(shared_->path() / "new").c_str());
        EXPECT_TRUE(build.claims.Acquire(build.session));
        Call writer;
        writer.claims.Add(Folder(set).c_str(), FolderRole::kDestination);
        EXPECT_FALSE(writer.claims.Acquire(writer.session));
        // The temporary folder is one operation's at a time.
        Call sameTemp;
        sameTemp.claims.Add(Folder(tempA).c_str(), FolderRole::kTemporary);
        EXPECT_FALSE(sameTemp.claims.Acquire(sameTemp.session));
    }
    // The same claim that was refused above now succeeds, because leaving the block destroyed the
    // readers and released their locks. The refusal was therefore due to them.
    Call writer;
    writer.claims.Add(Folder(set).c_str(), FolderRole::kDestination);
    EXPECT_TRUE(writer.claims.Acquire(writer.session));
}

TEST_F(Claims, OneFolderUnderTwoSpellingsIsOneClaim) {
    const fs::path set = FreshOld("set");
    // This spelling goes through the parent folder and back, so comparing the names as text would
    // see two folders.
    std::vector<WString> spellings = {LibPath((set / ".." / "set").string())};
#if defined(_WIN32)
    // Upper case names the same folder here, as Windows paths ignore case by default.
    std::string upper = set.string();
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    spellings.push_back(LibPath(upper));
#else
    fs::create_directory_symlink(set, dir_.path() / "alias");
    spellings.push_back(LibPath((dir_.path() / "alias").string()));
#endif
    for (const WString &other : spellings) {
        SCOPED_TRACE(test::U8(other));
        // Two claims of one folder would wait for each other.
        Call call;
        // One claim writes and the other reads, so if they were kept apart the second would be
        // refused by the first and Acquire would fail after its 300 ms.
        call.claims.Add(Folder(set).c_str(), FolderRole::kDestination);
        call.claims.Add(other.c_str(), FolderRole::kRead);
        EXPECT_TRUE(call.claims.Acquire(call.session));
    }
    // An apply in place named two ways: one claim, no wait for itself.
    CallbackRecorder rec;
    // The last spelling is the platform's own one, the upper-case path or the link. It serves as
    // the source while the plain path is the destination.
    EXPECT_EQ(ApplyInto(test::U8(spellings.back()), set, &rec), ERR_SUCCESS);
    EXPECT_TRUE(Raw(set) == newRaw_);
}

#if defined(__linux__)  // names that differ in case are two folders on Linux
TEST_F(Claims, TwoFoldersThatDifferInCaseAreTwoClaims) {
    const fs::path lower = FreshOld("casea");
    const fs::path upper = FreshOld("CASEA");
    // A Linux file system can be set up to ignore case. Both names would then be one folder, and
    // the expectations below would not hold.
    if (fs::equivalent(lower, upper)) GTEST_SKIP() << "this file system ignores case";
    {
        Call call;
        call.claims.Add(Folder(lower).c_str(), FolderRole::kRead);
        call.claims.Add(Folder(upper).c_str(), FolderRole::kDestination);
        ASSERT_TRUE(call.claims.Acquire(call.session));
        platform::FolderLock probe;
        ASSERT_TRUE(probe.Open(Folder(upper).c_str()));
        // The destination is held exclusively, so even a shared request is refused.
        EXPECT_EQ(probe.TryLock(platform::LockMode::kShared), platform::LockStatus::kBusy);
        ASSERT_TRUE(probe.Open(Folder(lower).c_str()));
        // The source is held shared: another reader gets in, but the same probe cannot go on to
        // exclusive while the call still reads. Each folder thus has the lock of its own role.
        EXPECT_EQ(probe.TryLock(platform::LockMode::kShared), platform::LockStatus::kHeld);
        EXPECT_EQ(probe.TryLock(platform::LockMode::kExclusive), platform::LockStatus::kBusy);
    }
    // An apply from casea into CASEA finishes CASEA's own interrupted commit first.
    LeaveUnfinishedCommit(upper, upper);
    // Restores the source after the claims above, so that the last check compares it with an
    // untouched copy of old.
    FreshOld("casea");
    CallbackRecorder rec;
    EXPECT_EQ(ApplyInto(lower, upper, &rec, Temp()), ERR_SUCCESS);
    EXPECT_TRUE(Contains(rec.Lines(LOG_WARNING), "interrupted update of folder(")) << "recovered";
    EXPECT_FALSE(fs::exists(upper / "~nol_journal"));
    // The destination ends with the complete update, so the apply went on after the recovery and
    // did not stop at it.
    EXPECT_TRUE(Raw(upper) == newRaw_);
    EXPECT_TRUE(Raw(lower) == oldRaw_);
}
#endif

TEST_F(Claims, AReaderThatFindsAnUnfinishedCommitTakesTheFolderToRecoverIt) {
    const fs::path set = dir_.path() / "set";
    LeaveUnfinishedCommit(set, set);
    const FileSet interrupted = Raw(set);
    {
        // Another reader holds the folder: the upgrade waits for it, then gives up untouched.
        platform::FolderLock other;
        ASSERT_TRUE(other.Open(Folder(set).c_str()));
        // A shared lock would not disturb a plain reader. It blocks this one only because
        // recovering the journal needs the folder exclusively.
        ASSERT_EQ(other.TryLock(platform::LockMode::kShared), platform::LockStatus::kHeld);
        Call reader;
        reader.claims.AddSet(Folder(set).c_str());
        EXPECT_FALSE(reader.claims.Acquire(reader.session));
        EXPECT_TRUE(Contains(reader.rec.Lines(LOG_ERROR), "is in use by another operation"));
        FileSet now = Raw(set);
        // Opening the folder for locking can add the lock file after the snapshot was taken, so it
        // is left out of the comparison.
        now.erase("~nol_lock");
        EXPECT_TRUE(now == interrupted);
    }
    Call reader;
    reader.claims.AddSet(Folder(set).c_str());
    ASSERT_TRUE(reader.claims.Acquire(reader.session));
    EXPECT_TRUE(Contains(reader.rec.Lines(LOG_WARNING), "interrupted update of folder("));
    EXPECT_FALSE(fs::exists(set / "~nol_journal"));
    FileSet after = Raw(set);
    after.erase("~nol_lock");
    // Recovery may roll back or finish, depending on where the crash fell. Both are accepted, but
    // a mixture of old and new files is not.
    EXPECT_TRUE(after == oldRaw_ || after == newRaw_);
    // It keeps the folder exclusively for the rest of its call.
    platform::FolderLock probe;
    ASSERT_TRUE(probe.Open(Folder(set).c_str()));
    // Even a shared request is refused, which shows that the claim did not fall back to a reader's
    // lock after recovering.
    EXPECT_EQ(probe.TryLock(platform::LockMode::kShared), platform::LockStatus::kBusy);
}

TEST_F(Claims, ALockNameThatIsNotAFileStopsEveryCallWithAClearLine) {
    struct Case {
        const char *what;
        void (*make)(const fs::path &lock, const fs::path &outside);
    };
    std::vector<Case> cases = {
        {"a folder", [](const fs::path &lock, const fs::path &) { fs::create_directory(lock); }},
    };
#if !defined(_WIN32)
    // The link leads to a file outside the set, so a call that followed it would touch a
    // stranger's file. The content is checked at the end of the round.
    cases.push_back({"a link", [](const fs::path &lock, const fs::path &out) {
                         test::WriteFile(out, "host");
                         fs::create_symlink(out, lock);
                     }});
    // Opening a FIFO can block until its other end is opened, so a call that opened the lock name
    // without care could hang instead of reporting an error.
    cases.push_back(
        {"a FIFO", [](const fs::path &lock, const fs::path &) { mkfifo(lock.c_str(), 0600); }});
#endif
    const fs::path outside = dir_.path() / "outside";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path set = FreshOld("set");
        // Only the link case creates this file. Removing it each round keeps the check below from
        // reading one left by an earlier case.
        fs::remove(outside);
        c.make(set / "~nol_lock", outside);
        // One reading call and one writing call, as both have to take the lock and both must
        // refuse.
        CallbackRecorder hash, apply;
        EXPECT_EQ(Hash(set, &hash), ERR_DISK_ACCESS);
        EXPECT_EQ(ApplyInto(set, set, &apply, Temp()), ERR_DISK_ACCESS);
        for (const CallbackRecorder *rec : {&hash, &apply}) {
            EXPECT_TRUE(Contains(rec->Lines(LOG_ERROR), "is not a regular file; remove it."));
        }
        EXPECT_TRUE(Raw(set) == oldRaw_) << "nothing written, nothing removed";
        // symlink_status looks at the link itself; status would follow it and report the regular
        // file behind it.
        EXPECT_NE(fs::symlink_status(set / "~nol_lock").type(), fs::file_type::regular);
        if (fs::exists(outside)) {
            EXPECT_EQ(test::ReadFile(outside), "host");
        }
    }
}

#if !defined(_WIN32)
using nol::test::AsNobody;

TEST_F(Claims, AUserWhoCannotWriteASetReadsItWithoutALockAndCannotRecoverIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    // The other user needs to pass through the test's folder to reach the set, but must not be
    // able to write in it.
    fs::permissions(dir_.path(), fs::perms(0755));
    const fs::path set = FreshOld("set");
    const fs::path nobodyTemp = dir_.path() / "nobody-temp";
    fs::create_directory(nobodyTemp);
    // The temporary folder is handed to that user, so the set is the only place where it lacks
    // write access.
    ASSERT_EQ(chown(nobodyTemp.c_str(), 65534, 65534), 0);
    auto hashAsNobody = [&] {
        return AsNobody([&] {
            std::array<char, 17> buf{};
            return NolGetHash(LibPath(set.string()).c_str(), LibPath(nobodyTemp.string()).c_str(),
                              buf.data(), 17, nullptr, nullptr, 0, 0);
        });
    };
    EXPECT_EQ(hashAsNobody(), ERR_SUCCESS);
    EXPECT_FALSE(fs::exists(set / "~nol_lock")) << "it made nothing in the set";
    {
        // Root's writer holds the set: nobody cannot open the lock file, and does not wait.
        platform::FolderLock writer;
        ASSERT_TRUE(writer.TryAcquire(Folder(set).c_str()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(hashAsNobody(), ERR_SUCCESS);
        // Below the 10000 ms wait of the exported calls, so a reader that had queued behind the
        // writer would be noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // An unfinished commit it cannot take the folder to finish: a clear refusal, untouched.
    LeaveUnfinishedCommit(set, set);
    const FileSet interrupted = Raw(set);
    EXPECT_EQ(hashAsNobody(), ERR_DISK_ACCESS);
    // The lock name is not excluded this time: this user must add nothing to the set, not even a
    // lock file.
    EXPECT_TRUE(Raw(set) == interrupted);
}
#endif

}  // namespace
}  // namespace nol
