// Recovery of an interrupted update against what hosts' neighbours do to a folder: a second
// kill during the undo, a staged file lost to a scanner or damaged by a torn write, the old
// release copied back by an operator, a planted sparse file, targets swapped for folders, links
// and FIFOs at the last moment, and host files under names close to the library's own. Each ends
// with one release, or a clear refusal that touched nothing: never success over a mix.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "interface/apply_options.h"
#include "interface/install_set.h"
#include "nolpatch/nolpatch.h"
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

// The names the commit makes; a release never holds them.
bool IsCommitName(const std::string &name) {
    static const std::regex fresh("~nol_(new|old|journal)_[0-9a-f]{16}\\.tmp");
    return std::regex_match(name, fresh) || name == "~nol_lock";
}

// The regular files of a folder byte for byte, without the commit's own names unless asked.
FileSet Files(const fs::path &folder, bool withCommitNames = false) {
    FileSet out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!fs::is_regular_file(entry.symlink_status())) {
            out[name] = "<not a regular file>";
        } else if (withCommitNames || !IsCommitName(name)) {
            out[name] = test::ReadFile(entry.path());
        }
    }
    return out;
}

std::vector<fs::path> StagedFiles(const fs::path &folder) {
    std::vector<fs::path> staged;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("~nol_new_", 0) == 0) {
            staged.push_back(entry.path());
        }
    }
    return staged;
}

// The same bytes, some of them flipped: a torn write keeps the size.
void Damage(const fs::path &file) {
    std::string bytes = test::ReadFile(file);
    ASSERT_GT(bytes.size(), 16u);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8; ++i) bytes[i] ^= 0x5a;
    fs::remove(file);
    test::WriteFile(file, bytes);
}

// Five files and their successor (two changed, one kept, two dropped, one added), the
// difference file, and both releases as a clean in-place apply with dropping leaves them.
class Recovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        const fs::path root = shared_->path();
        for (const char *d : {"old", "new", "temp"}) fs::create_directory(root / d);
        for (int i = 0; i < 5; ++i) {
            test::WritePatternFile(root / "old" / (std::string(1, char('a' + i)) + ".ptn"),
                                   Rules(10 + i, 200));
        }
        test::WritePatternFile(root / "new" / "a.ptn", Rules(20, 200));
        test::WritePatternFile(root / "new" / "b.ptn", Rules(11, 200));
        test::WritePatternFile(root / "new" / "c.ptn", Rules(22, 200));
        test::WritePatternFile(root / "new" / "f.ptn", Rules(23, 150));
        ASSERT_EQ(test::BuildUpdate(root / "old", root / "new", root / "update.dif", root / "temp"),
                  ERR_SUCCESS);
        fs::copy(root / "old", root / "reference");
        ASSERT_EQ(Apply(root / "reference", true), ERR_SUCCESS);
        fs::copy(root / "old", root / "kept");
        ASSERT_EQ(Apply(root / "kept", false), ERR_SUCCESS);
        oldRaw_ = Files(root / "old");
        newRaw_ = Files(root / "reference");
        newKeptRaw_ = Files(root / "kept");
        ASSERT_EQ(newRaw_.size(), 4u);
        ASSERT_EQ(newKeptRaw_.size(), 6u);
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void TearDown() override { platform::FailFileOperationAt(0); }

    // An in-place apply of the update, dropping the old set's other files when asked.
    static int32_t Apply(const fs::path &set, bool removeDropped, CallbackRecorder *rec = nullptr) {
        const fs::path root = shared_->path();
        ApplyOptions options;
        options.removeDropped = removeDropped;
        return test::ApplyUpdate(set, root / "update.dif", set, root / "temp", rec, &options);
    }
    static int32_t Hash(const fs::path &set, CallbackRecorder *rec = nullptr) {
        std::array<char, 17> buf{};
        return NolGetHash(LibPath(set.string()).c_str(),
                          LibPath((shared_->path() / "temp").string()).c_str(), buf.data(), 17,
                          rec ? &CallbackRecorder::Callback : nullptr, rec, 0, 0);
    }
    fs::path FreshOld(const std::string &name) {
        const fs::path folder = dir_.path() / name;
        fs::remove_all(folder);
        fs::copy(shared_->path() / "old", folder);
        return folder;
    }
    static uint64_t OperationsOf(const std::function<void()> &call) {
        platform::FailFileOperationAt(0);
        call();
        return platform::FileOperationCount();
    }

    // Crashes of an in-place apply that leave a journal and a staged file not yet moved (all of
    // them, or `most` spread over the commit): `visit` gets the folder as the kill left it.
    void ForEachCrashMidCommit(bool removeDropped,
                               const std::function<void(const fs::path &)> &visit,
                               size_t most = SIZE_MAX) {
        const fs::path set = FreshOld("set");
        std::vector<uint64_t> &points = crashPoints_[removeDropped];
        if (points.empty()) {
            // Found once per process, from the end: they are the operations between the journal
            // and the last rename, the last stretch of the apply but for its clean-up.
            const uint64_t operations = OperationsOf([&] { Apply(set, removeDropped); });
            for (uint64_t k = operations; k >= 1; --k) {
                if (CrashAt(set, removeDropped, k)) {
                    points.insert(points.begin(), k);
                } else if (!points.empty()) {
                    break;
                }
            }
        }
        ASSERT_GE(points.size(), 3u) << "too few crash points inside the commit";
        const size_t visits = std::min(most, points.size());
        for (size_t i = 0; i < visits; ++i) {
            const uint64_t k = points[visits == 1 ? 0 : i * (points.size() - 1) / (visits - 1)];
            SCOPED_TRACE("apply killed at operation " + std::to_string(k));
            CrashAt(set, removeDropped, k);
            visit(set);
            if (HasFatalFailure()) return;
        }
    }
    bool CrashAt(const fs::path &set, bool removeDropped, uint64_t k) {
        FreshOld("set");
        platform::FailFileOperationsFrom(k);
        Apply(set, removeDropped);
        platform::FailFileOperationAt(0);
        return fs::exists(set / "~nol_journal") && !StagedFiles(set).empty();
    }

    // After whatever happened, the next call on the folder: the old release, the new one, or a
    // refusal (ERR_DISK_ACCESS) that left the folder as it found it.
    void ExpectOneReleaseOrRefusal(const fs::path &set, bool drop) {
        const FileSet before = Files(set, true);
        CallbackRecorder rec;
        const int32_t code = Hash(set, &rec);
        if (code == ERR_SUCCESS) {
            const FileSet after = Files(set);
            std::string names;
            for (const auto &[n, b] : Files(set, true)) {
                names += n + (oldRaw_.count(n) && oldRaw_.at(n) == b   ? "=old "
                              : newRaw_.count(n) && newRaw_.at(n) == b ? "=new "
                                                                       : " ");
            }
            std::string lines;
            for (const auto &l : rec.Lines()) lines += l + "\n";
            EXPECT_TRUE(after == oldRaw_ || after == (drop ? newRaw_ : newKeptRaw_))
                << "success over a mix: " << names << "\n"
                << lines;
        } else {
            EXPECT_EQ(code, ERR_DISK_ACCESS);
            EXPECT_TRUE(Files(set, true) == before) << "a refusal that touched the folder";
            ASSERT_FALSE(rec.Lines(LOG_ERROR).empty());
        }
    }

    static inline TempDir *shared_ = nullptr;
    static inline FileSet oldRaw_, newRaw_;
    static inline FileSet newKeptRaw_;  // the new release where the dropped files stay
    static inline std::map<bool, std::vector<uint64_t>> crashPoints_;
    TempDir dir_;
};

// A staged file damaged after the kill makes the next call undo; that undo killed at any step is
// continued as an undo by the call after, which ends at the old release.
// File operations under Wine are many times slower: there the undo is killed at every step from
// two points of one kind of commit, here from five of both kinds.
#if defined(_WIN32)
constexpr size_t kUndoCrashPoints = 2;
constexpr bool kDropModes[] = {true};
#else
constexpr size_t kUndoCrashPoints = 5;
constexpr bool kDropModes[] = {false, true};
#endif

TEST_F(Recovery, AnUndoKilledAtAnyStepIsContinuedToTheOldRelease) {
    for (const bool drop : kDropModes) {
        SCOPED_TRACE(drop ? "dropping files" : "keeping dropped files");
        ForEachCrashMidCommit(
            drop,
            [&](const fs::path &set) {
                Damage(StagedFiles(set).front());
                const fs::path crashed = dir_.path() / "crashed";
                fs::remove_all(crashed);
                fs::copy(set, crashed);
                const uint64_t undoOps = OperationsOf([&] { Hash(set); });
                ASSERT_GT(undoOps, 2u);
                for (uint64_t j = 1; j <= undoOps; ++j) {
                    SCOPED_TRACE("undo killed at operation " + std::to_string(j));
                    fs::remove_all(set);
                    fs::copy(crashed, set);
                    platform::FailFileOperationsFrom(j);
                    Hash(set);
                    platform::FailFileOperationAt(0);
                    CallbackRecorder rec;
                    ASSERT_EQ(Hash(set, &rec), ERR_SUCCESS);
                    EXPECT_TRUE(Files(set) == oldRaw_) << "not the old release";
                    for (const std::string &line : rec.Lines(LOG_WARNING)) {
                        EXPECT_EQ(line.find("the new set is in place"), std::string::npos) << line;
                    }
                    EXPECT_FALSE(fs::exists(set / "~nol_journal"));
                }
            },
            kUndoCrashPoints);
    }
}

// What neighbours do to a folder between the kill and the next call.
struct Interference {
    const char *what;
    std::function<void(const fs::path &set, const fs::path &old)> act;
};

TEST_F(Recovery, InterferenceAfterAKillEndsInOneReleaseOrARefusal) {
    const Interference cases[] = {
        {"a scanner quarantines a staged file",
         [](const fs::path &set, const fs::path &) { fs::remove(StagedFiles(set).back()); }},
        {"a temp cleaner removes every staged file",
         [](const fs::path &set, const fs::path &) {
             for (const fs::path &p : StagedFiles(set)) fs::remove(p);
         }},
        {"a torn write in the last staged file",
         [](const fs::path &set, const fs::path &) { Damage(StagedFiles(set).back()); }},
        {"an operator copies the old release back",
         [](const fs::path &set, const fs::path &old) {
             for (const auto &entry : fs::directory_iterator(old)) {
                 // Removed first: mingw's copy_file refuses to overwrite.
                 fs::remove(set / entry.path().filename());
                 fs::copy_file(entry.path(), set / entry.path().filename());
             }
         }},
        {"a host file appears at a new file's name",
         [](const fs::path &set, const fs::path &) {
             if (!fs::exists(set / "f.ptn")) test::WriteFile(set / "f.ptn", "the host's own");
         }},
    };
    const fs::path old = shared_->path() / "old";
    for (const bool drop : {false, true}) {
        for (const Interference &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (drop ? ", dropping files" : ""));
            ForEachCrashMidCommit(drop, [&](const fs::path &set) {
                c.act(set, old);
                ExpectOneReleaseOrRefusal(set, drop);
            });
        }
    }
}

// A lost staged file of a changed file means the update cannot finish; the old release is still
// whole (renamed aside or in place), so the call goes back to it instead of calling a mix the
// new set.
TEST_F(Recovery, ALostStagedFileGoesBackToTheOldRelease) {
    size_t lost = 0;
    ForEachCrashMidCommit(true, [&](const fs::path &set) {
        for (const fs::path &staged : StagedFiles(set)) {
            if (test::ReadFile(staged) == newRaw_.at("a.ptn")) {
                fs::remove(staged);
                ++lost;
                CallbackRecorder rec;
                ASSERT_EQ(Hash(set, &rec), ERR_SUCCESS);
                EXPECT_TRUE(Files(set) == oldRaw_);
                const auto warnings = rec.Lines(LOG_WARNING);
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0].rfind("Undid an interrupted update", 0), 0u) << warnings[0];
            }
        }
    });
    EXPECT_GT(lost, 0u);
}

#if !defined(_WIN32)  // sparse files, links, FIFOs and set-id bits are POSIX's
// A staged file swapped for a huge sparse one is measured, not read: its size alone rules it out.
// Were it read for its CRC, this test would run for hours.
TEST_F(Recovery, APlantedSparseStagedFileIsRuledOutBySizeAlone) {
    const fs::path set = FreshOld("set");
    const uint64_t operations = OperationsOf([&] { Apply(set, false); });
    for (uint64_t k = operations / 2; k <= operations; ++k) {
        FreshOld("set");
        platform::FailFileOperationsFrom(k);
        Apply(set, false);
        platform::FailFileOperationAt(0);
        if (!fs::exists(set / "~nol_journal") || StagedFiles(set).empty()) continue;
        const fs::path staged = StagedFiles(set).front();
        fs::remove(staged);
        test::WriteFile(staged, "");
        fs::resize_file(staged, uintmax_t{1} << 40);  // 1 TiB, no blocks
        ASSERT_EQ(Hash(set), ERR_SUCCESS);
        EXPECT_TRUE(Files(set) == oldRaw_);
        return;
    }
    FAIL() << "no crash left a staged file";
}

// Targets that are not regular files stop the commit before anything is renamed, with the
// line every failed move gives; the folder (and whatever a link points at) stays as it was.
TEST_F(Recovery, OnlyRegularFilesAreReplaced) {
    const fs::path outside = dir_.path() / "outside";
    const struct {
        const char *what;
        std::function<void(const fs::path &)> plant;
    } cases[] = {
        {"a link to a set-id file of the host's",
         [&](const fs::path &set) {
             fs::create_directories(outside);
             test::WriteFile(outside / "tool", test::ReadFile(set / "a.ptn"));
             ASSERT_EQ(chmod((outside / "tool").c_str(), 06755), 0);
             fs::remove(set / "a.ptn");
             fs::create_symlink(outside / "tool", set / "a.ptn");
         }},
        {"a folder at a new file's name",
         [](const fs::path &set) { fs::create_directory(set / "f.ptn"); }},
        {"a FIFO at a new file's name",
         [](const fs::path &set) { ASSERT_EQ(mkfifo((set / "f.ptn").c_str(), 0600), 0); }},
        {"a dangling link at a new file's name",
         [&](const fs::path &set) { fs::create_symlink(outside / "nowhere", set / "f.ptn"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outside);
        const fs::path set = FreshOld("set");
        c.plant(set);
        const FileSet before = Files(set, true);
        CallbackRecorder rec;
        EXPECT_EQ(Apply(set, true, &rec), ERR_DISK_ACCESS);
        EXPECT_TRUE(Files(set, true) == before);
        const auto errors = rec.Lines(LOG_ERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front().rfind("Can not move the new pattern file(", 0), 0u)
            << errors.front();
        EXPECT_FALSE(fs::exists(outside / "nowhere"));
        if (fs::exists(outside / "tool")) {
            struct stat info {};
            ASSERT_EQ(stat((outside / "tool").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 06755u);
        }
    }
}

// A replaced file passes on its permissions, never its set-id bits.
TEST_F(Recovery, AReplacedFileKeepsItsPermissionsWithoutSetIdBits) {
    const fs::path set = FreshOld("set");
    ASSERT_EQ(chmod((set / "a.ptn").c_str(), 06750), 0);
    ASSERT_EQ(Apply(set, true), ERR_SUCCESS);
    struct stat info {};
    ASSERT_EQ(lstat((set / "a.ptn").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// A target swapped for something else after the commit measured it (here: while the last new
// file is staged) is put back where it was, and the commit goes back: the apply fails, the
// other files are the old release, and nothing of the swapped-in entry moved.
TEST_F(Recovery, ATargetSwappedJustBeforeItsRenameStopsTheCommit) {
    const struct {
        const char *what;
        std::function<void(const fs::path &)> swap;
    } cases[] = {
        {"a folder",
         [](const fs::path &t) {
             fs::remove(t);
             fs::create_directory(t);
         }},
        {"a FIFO",
         [](const fs::path &t) {
             fs::remove(t);
             ASSERT_EQ(mkfifo(t.c_str(), 0600), 0);
         }},
        {"a shorter file",
         [](const fs::path &t) {
             fs::remove(t);
             test::WriteFile(t, "short");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path set = FreshOld("set");
        CallbackRecorder rec;
        bool preparing = false, swapped = false;
        std::string first;  // the first new file staged, swapped while the second is
        rec.answer = [&](const test::CallbackEvent &e) {
            if (e.cmd != CMD_LOG) return 0;
            if (e.text == "Preparing new pattern files...") preparing = true;
            if (!preparing || swapped || e.text.rfind("File ", 0) != 0) return 0;
            const size_t slash = e.text.rfind('\\');
            const std::string name = e.text.substr(slash + 1, e.text.size() - slash - 2);
            if (first.empty()) {
                first = name;
            } else if (oldRaw_.count(first) != 0) {
                c.swap(set / first);
                swapped = true;
            }
            return 0;
        };
        EXPECT_EQ(Apply(set, true, &rec), ERR_DISK_ACCESS);
        ASSERT_TRUE(swapped) << "the first new file staged replaces no old one: " << first;
        FileSet expected = oldRaw_;
        FileSet after = Files(set, true);
        after.erase(first);
        expected.erase(first);
        EXPECT_TRUE(after == expected) << "the other files are not the old release";
        EXPECT_TRUE(fs::exists(fs::symlink_status(set / first)));
        EXPECT_FALSE(fs::exists(set / "~nol_journal"));
    }
}
#endif

// Names near the library's own are the host's: a hash, a build and an apply leave them where
// they are (in a set folder they are files of the set, which then do not decrypt).
TEST_F(Recovery, HostFilesWithNamesLikeTheLibrarysAreLeftAlone) {
    const char *names[] = {"~nol_notes.txt", "~NOL_old_x.tmp", "~nol_new_1.tmp",
                           "~nol_journal.bak"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const fs::path set = FreshOld("set");
        test::WriteFile(set / name, "the host's own");
        EXPECT_NE(Hash(set), ERR_SUCCESS) << "a file of the set that does not decrypt";
        EXPECT_EQ(Apply(set, true), ERR_SUCCESS);
        EXPECT_EQ(test::ReadFile(set / name), "the host's own");
    }
    // Beside a set of one file, a folder that is not the set's own.
    const fs::path dl = dir_.path() / "dl";
    fs::create_directories(dl);
    fs::copy_file(shared_->path() / "old" / "a.ptn", dl / "rules.ptn");
    for (const char *name : names) test::WriteFile(dl / name, "the host's own");
    test::WriteFile(dl / "~nol_new_0123456789abcdef.tmp", "looks staged, but no update is here");
    EXPECT_EQ(Hash(dl / "rules.ptn"), ERR_SUCCESS);
    for (const char *name : names) EXPECT_EQ(test::ReadFile(dl / name), "the host's own");
    EXPECT_TRUE(fs::exists(dl / "~nol_new_0123456789abcdef.tmp"));
}

// A release installed whole (what a channel does for a host it has no difference file for) is
// one commit too: a failure at any file operation leaves the old release, a kill at any one is
// finished or undone by the next call, and a success leaves exactly the release's files.
TEST_F(Recovery, AReleaseInstalledWholeIsOneCommit) {
    const fs::path release = shared_->path() / "new";
    const FileSet releaseRaw = Files(release);
    const fs::path set = FreshOld("set");
    const WString r = LibPath(release.string()), t = LibPath((shared_->path() / "temp").string());
    const auto install = [&] {
        return InstallSetWith(r.c_str(), LibPath(set.string()).c_str(), t.c_str(), nullptr,
                              nullptr);
    };
    const uint64_t operations = OperationsOf([&] { EXPECT_EQ(install(), ERR_SUCCESS); });
    EXPECT_TRUE(Files(set) == releaseRaw);
    for (const bool crash : {false, true}) {
        for (uint64_t k = 1; k <= operations; ++k) {
            SCOPED_TRACE((crash ? "killed at operation " : "failed operation ") +
                         std::to_string(k));
            FreshOld("set");
            if (crash) {
                platform::FailFileOperationsFrom(k);
            } else {
                platform::FailFileOperationAt(k);
            }
            const int32_t code = install();
            platform::FailFileOperationAt(0);
            if (!crash) {
                // A clean-up cut short after the commit may leave the journal for the next call.
                FileSet now = Files(set);
                if (code == ERR_SUCCESS) now.erase("~nol_journal");
                EXPECT_TRUE(now == (code == ERR_SUCCESS ? releaseRaw : oldRaw_));
            }
            ASSERT_EQ(Hash(set), ERR_SUCCESS);
            const FileSet after = Files(set);
            EXPECT_TRUE(after == oldRaw_ || after == releaseRaw) << "a mix";
        }
    }
}

}  // namespace
}  // namespace nol
