// The all-or-nothing replacement of a set, driven through the exported functions with the real
// engine: a failure at every file operation, a crash at every file operation followed by the
// next call's recovery, planted links, FIFOs, modes, reserved names and a folder held by someone
// else. Linked with the static libraries, so that the platform layer's fault switch reaches the
// library's own file operations.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "nolpatch/nolpatch.h"
#include "pipeline/set_commit.h"
#include "platform/durability_model.h"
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
using test::TempDir;
using test::WString;

using FileSet = std::map<std::string, std::string>;

using test::Rules;

bool IsReserved(const fs::path &p) {
    std::string name = p.filename().string();
    for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.rfind("~nol_", 0) == 0;
}

// Every regular file of a folder, byte for byte; reserved names only when asked.
FileSet Raw(const fs::path &folder, bool withReserved = true) {
    FileSet out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || (!withReserved && IsReserved(entry.path()))) continue;
        out[entry.path().filename().string()] = test::ReadFile(entry.path());
    }
    return out;
}

// A release of three files, its successor (one changed, one dropped, one added, one kept) and
// the difference file between them, made once for all the tests.
class Commit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        const fs::path root = shared_->path();
        for (const char *d : {"old", "new", "temp"}) fs::create_directory(root / d);
        test::WriteThreeFileReleases(root);
        ASSERT_EQ(test::BuildUpdate(root / "old", root / "new", root / "update.dif", root / "temp"),
                  ERR_SUCCESS);
        // What the folder holds after a clean apply over the old set: c.ptn is not the new
        // set's, so it stays as it was.
        fs::copy(root / "old", root / "reference");
        ASSERT_EQ(ApplyInto(root / "reference", root / "reference", nullptr), ERR_SUCCESS);
        oldRaw_ = Raw(root / "old");
        newRaw_ = Raw(root / "reference");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void TearDown() override { platform::FailFileOperationAt(0); }

    static int32_t ApplyInto(const fs::path &src, const fs::path &dst, CallbackRecorder *rec,
                             const fs::path &temp = {}) {
        const fs::path root = shared_->path();
        return test::ApplyUpdate(src, root / "update.dif", dst, temp.empty() ? root / "temp" : temp,
                                 rec);
    }
    static std::string Hash(const fs::path &set, int32_t *code = nullptr) {
        std::array<char, 17> buf{};
        const int32_t result = NolGetHash(LibPath(set.string()).c_str(),
                                          LibPath((shared_->path() / "temp").string()).c_str(),
                                          buf.data(), 17, nullptr, nullptr, 0, 0);
        if (code) *code = result;
        return std::string(buf.data(), 17);
    }
    // A fresh copy of the old set (and, into another folder, of a host file beside it).
    fs::path FreshOld(const std::string &name) {
        const fs::path folder = dir_.path() / name;
        fs::remove_all(folder);
        fs::copy(shared_->path() / "old", folder);
        return folder;
    }

    static inline TempDir *shared_ = nullptr;
    static inline FileSet oldRaw_, newRaw_;
    TempDir dir_;
};

// How many file operations a clean apply makes: the fault tests go through each of them.
uint64_t CountOperations(const std::function<int32_t()> &apply) {
    platform::FailFileOperationAt(0);
    EXPECT_EQ(apply(), ERR_SUCCESS);
    return platform::FileOperationCount();
}

// The operations of a clean apply as the platform layer saw them, by their index.
std::map<uint64_t, platform::durability::Operation> OperationsOf(
    const std::function<int32_t()> &apply) {
    platform::durability::Start();
    EXPECT_EQ(apply(), ERR_SUCCESS);
    platform::durability::Stop();
    std::map<uint64_t, platform::durability::Operation> out;
    for (const auto &op : platform::durability::Operations()) out[op.index] = op;
    return out;
}

bool InFolder(const std::string &path, const fs::path &folder) {
    return fs::path(path).parent_path().filename() == folder.filename();
}

// The renames of a clean apply into `dst` that move a file of the set (aside, or a staged file
// into its place).
std::vector<uint64_t> SetRenames(
    const std::map<uint64_t, platform::durability::Operation> &operations, const fs::path &dst) {
    std::vector<uint64_t> out;
    for (const auto &[index, op] : operations) {
        if (op.kind == platform::durability::Operation::Kind::kMove && InFolder(op.path, dst) &&
            (!IsReserved(op.path) || !IsReserved(op.to))) {
            out.push_back(index);
        }
    }
    return out;
}

// The commit point of a clean apply into `dst`: the flush of the folder after its last rename
// of a file of the set. Until it has happened, a failing operation must fail the call.
uint64_t CommitPoint(const std::map<uint64_t, platform::durability::Operation> &operations,
                     const fs::path &dst) {
    const std::vector<uint64_t> renames = SetRenames(operations, dst);
    if (renames.empty()) return 0;
    for (auto op = operations.upper_bound(renames.back()); op != operations.end(); ++op) {
        if (op->second.kind == platform::durability::Operation::Kind::kFlushFolder &&
            fs::path(op->second.path).filename() == dst.filename()) {
            return op->first;
        }
    }
    return 0;
}

std::string Describe(const platform::durability::Operation &op) {
    using Kind = platform::durability::Operation::Kind;
    static const std::map<Kind, const char *> kNames = {{Kind::kCreate, "create"},
                                                        {Kind::kWrite, "write"},
                                                        {Kind::kFlushFile, "flush of"},
                                                        {Kind::kClose, "close of"},
                                                        {Kind::kMove, "rename of"},
                                                        {Kind::kReplace, "replacement of"},
                                                        {Kind::kDelete, "deletion of"},
                                                        {Kind::kFlushFolder, "flush of the folder"},
                                                        {Kind::kCopyAccess, "access copy from"}};
    return std::string(kNames.at(op.kind)) + " " + op.path + (op.to.empty() ? "" : " to " + op.to);
}

struct Placement {
    const char *name;
    bool inPlace;
};
constexpr Placement kPlacements[] = {{"in place", true}, {"into another folder", false}};

// Every pair of a case of `a` and a case of `b`.
template <class A, size_t N, class B, size_t M>
std::vector<std::pair<A, B>> Combinations(const A (&a)[N], const B (&b)[M]) {
    std::vector<std::pair<A, B>> out;
    for (const A &x : a) {
        for (const B &y : b) out.emplace_back(x, y);
    }
    return out;
}

// How the k-th operation fails: at once, or, a write, after half its bytes reached the file (a
// disk that fills up in the middle of it), so that a partial file is really there to clean up.
struct FaultShape {
    const char *name;
    void (*failAt)(uint64_t k);
};
constexpr FaultShape kFaultShapes[] = {
    {"fails", [](uint64_t k) { platform::FailFileOperationAt(k); }},
    {"writes half, then fails", [](uint64_t k) { platform::FailFileOperationShortAt(k); }},
};

TEST_F(Commit, AFailureAtAnyFileOperationLeavesTheOldSetAndARetrySucceeds) {
    for (const auto &[placement, shape] : Combinations(kPlacements, kFaultShapes)) {
        SCOPED_TRACE(std::string(placement.name) + ", the operation " + shape.name);
        const fs::path src = FreshOld("src");
        const fs::path dst = placement.inPlace ? src : FreshOld("dst");
        const uint64_t operations = CountOperations([&] { return ApplyInto(src, dst, nullptr); });
        ASSERT_GT(operations, 20u);
        FreshOld("src");
        if (!placement.inPlace) FreshOld("dst");
        const auto clean = OperationsOf([&] { return ApplyInto(src, dst, nullptr); });
        const uint64_t commitPoint = CommitPoint(clean, dst);
        ASSERT_GT(commitPoint, 0u);
        for (uint64_t k = 1; k <= operations; ++k) {
            SCOPED_TRACE("operation " + std::to_string(k) + " of " + std::to_string(operations));
            FreshOld("src");
            if (!placement.inPlace) FreshOld("dst");
            shape.failAt(k);
            const int32_t result = ApplyInto(src, dst, nullptr);
            platform::FailFileOperationAt(0);
            // Before the commit point every operation that a clean apply makes succeed matters:
            // its failure fails the call. Only a deletion may fail unheeded (a working file's
            // clean-up), and an operation that fails in a clean apply too (a deletion of a
            // working file not there) is not in `clean`.
            const auto op = clean.find(k);
            if (k <= commitPoint && op != clean.end() &&
                op->second.kind != platform::durability::Operation::Kind::kDelete) {
                EXPECT_NE(result, ERR_SUCCESS)
                    << "the failed " << Describe(op->second) << " was ignored";
            }
            // A failure leaves the old set byte for byte; only a clean-up cut short after the
            // commit may leave a reserved leftover beside the new set, and it is no pattern file.
            if (result == ERR_SUCCESS) {
                EXPECT_TRUE(Raw(dst, false) == newRaw_);
            } else {
                EXPECT_TRUE(Raw(dst) == oldRaw_);
                ASSERT_EQ(ApplyInto(src, dst, nullptr), ERR_SUCCESS) << "retry";
                EXPECT_TRUE(Raw(dst, false) == newRaw_);
            }
            EXPECT_EQ(Hash(dst), Hash(shared_->path() / "reference"));
            // A hash only reads: leftovers of a clean-up cut short wait for the next update of
            // the folder, which removes them before anything else.
            EXPECT_TRUE(Raw(dst, false) == newRaw_);
            ApplyInto(src, dst, nullptr);
            EXPECT_TRUE(Raw(dst) == newRaw_) << "the next update removed every leftover";
        }
    }
}

TEST_F(Commit, ACrashAtAnyFileOperationIsRecoveredToOneReleaseByTheNextCall) {
    for (const Placement &placement : kPlacements) {
        SCOPED_TRACE(placement.name);
        const fs::path src = FreshOld("src");
        const fs::path dst = placement.inPlace ? src : FreshOld("dst");
        const uint64_t operations = CountOperations([&] { return ApplyInto(src, dst, nullptr); });
        size_t forward = 0, back = 0;
        for (uint64_t k = 1; k <= operations + 1; ++k) {
            SCOPED_TRACE("crash at operation " + std::to_string(k));
            FreshOld("src");
            if (!placement.inPlace) FreshOld("dst");
            // From the k-th operation on nothing reaches the disk, as if the process died there.
            platform::FailFileOperationsFrom(k);
            ApplyInto(src, dst, nullptr);
            platform::FailFileOperationAt(0);
            int32_t code = ERR_GENERIC;
            Hash(dst, &code);  // the next call on the folder recovers it first
            ASSERT_EQ(code, ERR_SUCCESS);
            const FileSet after = Raw(dst, false);
            ASSERT_TRUE(after == oldRaw_ || after == newRaw_) << "a mix of releases";
            if (after == oldRaw_) {
                ++back;
                ASSERT_EQ(ApplyInto(src, dst, nullptr), ERR_SUCCESS) << "retry";
                EXPECT_TRUE(Raw(dst) == newRaw_);
            } else {
                ++forward;
            }
        }
        // Crashes before the journal is on disk go back, crashes after it go forward.
        EXPECT_GT(forward, 0u);
        EXPECT_GT(back, 0u);
    }
}

uint32_t Crc32(const std::string &bytes) {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0),
                                       reinterpret_cast<const Bytef *>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

std::string Narrow(const String &name) {
    std::string out;
    for (NolChar c : name) out.push_back(static_cast<char>(c));  // reserved names are ASCII
    return out;
}

TEST_F(Commit, TheJournalRecordsEachStagedFileAsTheFileHoldsIt) {
    // The apply stops at its first rename in the set's folder, its journal on disk and every
    // staged file beside it: the size and CRC-32 the journal records for each must be the file's,
    // or recovery would take a good file for a damaged one (or worse, the other way round). Each
    // write before that point is made in turn to write half and fail: such a call must end
    // without a journal, or with one that still tells the truth.
    const fs::path set = FreshOld("set");
    const auto clean = OperationsOf([&] { return ApplyInto(set, set, nullptr); });
    const std::vector<uint64_t> renames = SetRenames(clean, set);
    ASSERT_FALSE(renames.empty());
    const uint64_t stop = renames.front();
    std::vector<uint64_t> shortWrites = {0};  // 0: none
    for (const auto &[index, op] : clean) {
        if (index < stop && op.kind == platform::durability::Operation::Kind::kWrite) {
            shortWrites.push_back(index);
        }
    }
    ASSERT_GT(shortWrites.size(), 3u);
    size_t stagedChecked = 0;
    for (const uint64_t w : shortWrites) {
        SCOPED_TRACE(w == 0 ? std::string("no short write")
                            : "write " + std::to_string(w) + " writes half and fails");
        FreshOld("set");
        if (w == 0) {
            platform::FailFileOperationsFrom(stop);
        } else {
            platform::FailFileOperationShortAt(w, stop);
        }
        ApplyInto(set, set, nullptr);
        platform::FailFileOperationAt(0);
        const fs::path journalPath = set / "~nol_journal";
        if (!fs::exists(journalPath)) {
            EXPECT_NE(w, 0u) << "no journal before the first rename";
            // The stop may cut the failed call's clean-up short: leftovers are the next update's.
            EXPECT_TRUE(Raw(set, false) == oldRaw_);
            continue;
        }
        Journal journal;
        ASSERT_TRUE(ParseJournal(test::ReadFile(journalPath), &journal));
        for (const CommitEntry &e : journal.entries) {
            if (e.staged.empty()) continue;
            SCOPED_TRACE(Narrow(e.target) + " staged as " + Narrow(e.staged));
            const std::string bytes = test::ReadFile(set / Narrow(e.staged));
            ASSERT_TRUE(e.fresh.present);
            EXPECT_EQ(e.fresh.size, bytes.size());
            EXPECT_EQ(e.fresh.crc, Crc32(bytes));
            ++stagedChecked;
        }
        // Recovery reads the staged files back, finds them as recorded and goes forward.
        int32_t code = ERR_GENERIC;
        Hash(set, &code);
        ASSERT_EQ(code, ERR_SUCCESS);
        EXPECT_TRUE(Raw(set) == newRaw_);
    }
    EXPECT_GE(stagedChecked, 2u);
}

TEST_F(Commit, AFailedUndoLeavesWhatTheNextCallNeeds) {
    // A rename of the commit fails, and then one operation of the undo that follows; every other
    // operation, the failed call's own clean-up included, succeeds (a kill would stop that
    // clean-up too, and hide what it deletes). The next call must still find one release, and a
    // retry must give the new one.
    const fs::path set = FreshOld("set");
    const auto clean = OperationsOf([&] { return ApplyInto(set, set, nullptr); });
    const std::vector<uint64_t> renames = SetRenames(clean, set);
    ASSERT_GE(renames.size(), 4u);
    size_t tried = 0;
    for (const uint64_t k : renames) {
        FreshOld("set");
        platform::FailFileOperationAt(k);
        ApplyInto(set, set, nullptr);
        const uint64_t operations = platform::FileOperationCount();
        for (uint64_t j = k + 1; j <= operations; ++j) {
            SCOPED_TRACE("rename " + std::to_string(k) + " fails, then operation " +
                         std::to_string(j) + " of " + std::to_string(operations));
            FreshOld("set");
            platform::durability::Start();
            platform::FailFileOperationsAt(k, j);
            EXPECT_NE(ApplyInto(set, set, nullptr), ERR_SUCCESS);
            platform::durability::Stop();
            ++tried;
            // A call that leaves its journal leaves every file the journal names: staged and kept
            // files go only after the journal, whatever failed.
            if (fs::exists(set / "~nol_journal")) {
                for (const auto &op : platform::durability::Operations()) {
                    const std::string name = fs::path(op.path).filename().string();
                    EXPECT_FALSE(
                        op.kind == platform::durability::Operation::Kind::kDelete &&
                        InFolder(op.path, set) &&
                        (name.rfind("~nol_new_", 0) == 0 || name.rfind("~nol_old_", 0) == 0))
                        << "the failed call deleted " << name << " but left its journal";
                }
            }
            int32_t code = ERR_GENERIC;
            Hash(set, &code);
            ASSERT_EQ(code, ERR_SUCCESS);
            const FileSet after = Raw(set, false);
            ASSERT_TRUE(after == oldRaw_ || after == newRaw_) << "a mix of releases";
            if (after == oldRaw_) {
                ASSERT_EQ(ApplyInto(set, set, nullptr), ERR_SUCCESS) << "retry";
                EXPECT_TRUE(Raw(set) == newRaw_);
            }
        }
    }
    EXPECT_GT(tried, renames.size());
}

TEST_F(Commit, ACrashDuringRecoveryIsRecoveredByTheCallAfter) {
    const fs::path set = FreshOld("set");
    // Crash the apply in the middle of its renames, then crash each recovery in turn.
    const uint64_t applyOps = CountOperations([&] { return ApplyInto(set, set, nullptr); });
    for (uint64_t crashAt = applyOps - 12; crashAt < applyOps; ++crashAt) {
        for (uint64_t recoveryCrash = 1; recoveryCrash <= 12; ++recoveryCrash) {
            SCOPED_TRACE(std::to_string(crashAt) + "/" + std::to_string(recoveryCrash));
            FreshOld("set");
            platform::FailFileOperationsFrom(crashAt);
            ApplyInto(set, set, nullptr);
            platform::FailFileOperationsFrom(recoveryCrash);
            Hash(set);
            platform::FailFileOperationAt(0);
            int32_t code = ERR_GENERIC;
            Hash(set, &code);
            ASSERT_EQ(code, ERR_SUCCESS);
            const FileSet after = Raw(set, false);
            ASSERT_TRUE(after == oldRaw_ || after == newRaw_) << "a mix of releases";
        }
    }
}

// How a staged file is damaged: a torn write keeps the size and changes bytes, so that only the
// content tells; a short one changes the size too.
struct Damage {
    const char *name;
    void (*apply)(std::string *bytes);
};
constexpr Damage kDamages[] = {
    {"torn: the same size, 16 bytes in the middle not what was written",
     [](std::string *bytes) {
         for (size_t i = bytes->size() / 2; i < bytes->size() / 2 + 16; ++i) {
             (*bytes)[i] = static_cast<char>(~(*bytes)[i]);
         }
     }},
    {"torn: the last byte changed",
     [](std::string *bytes) { bytes->back() = static_cast<char>(bytes->back() ^ 1); }},
    {"short: its second half lost", [](std::string *bytes) { bytes->resize(bytes->size() / 2); }},
};

TEST_F(Commit, AnInterruptedCommitWithADamagedNewFileGoesBack) {
    const fs::path set = FreshOld("set");
    const uint64_t operations = CountOperations([&] { return ApplyInto(set, set, nullptr); });
    size_t tried = 0;
    for (const Damage &damage : kDamages) {
        for (uint64_t k = 1; k <= operations; ++k) {
            FreshOld("set");
            platform::FailFileOperationsFrom(k);
            ApplyInto(set, set, nullptr);
            platform::FailFileOperationAt(0);
            // Only crashes with a journal on disk and a staged file not yet renamed are of
            // interest: damage that file, as a failing disk would.
            fs::path staged;
            for (const auto &entry : fs::directory_iterator(set)) {
                if (entry.path().filename().string().rfind("~nol_new_", 0) == 0)
                    staged = entry.path();
            }
            if (!fs::exists(set / "~nol_journal") || staged.empty()) continue;
            SCOPED_TRACE(std::string(damage.name) + ", crash at operation " + std::to_string(k));
            ++tried;
            std::string bytes = test::ReadFile(staged);
            ASSERT_GT(bytes.size(), 32u);
            damage.apply(&bytes);
            test::WriteFile(staged, bytes);
            CallbackRecorder rec;
            const WString s = LibPath(set.string()),
                          t = LibPath((shared_->path() / "temp").string());
            std::array<char, 17> buf{};
            ASSERT_EQ(NolGetHash(s.c_str(), t.c_str(), buf.data(), 17, &CallbackRecorder::Callback,
                                 &rec, 0, 0),
                      ERR_SUCCESS);
            EXPECT_TRUE(Raw(set) == oldRaw_) << "not back to the old release";
            const auto warnings = rec.Lines(LOG_WARNING);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("Undid an interrupted update of folder("),
                      std::string::npos);
        }
    }
    EXPECT_GT(tried, 2 * std::size(kDamages));
}

TEST_F(Commit, TheDestinationLengthLimitIsTheFolderPlusTheNameOnly) {
    // A destination of 252 characters (with its separator) and a new file a.cf: 256 <= 259. The
    // staged names are longer than a.cf, but they are the library's business, not the host's.
    const fs::path root = dir_.path();
    for (const char *d : {"o", "n", "t"}) fs::create_directory(root / d);
    test::WritePatternFile(root / "o" / "a.cf", Rules(7, 50));
    test::WritePatternFile(root / "n" / "a.cf", Rules(8, 50));
    const std::string base = root.string() + "/";
    fs::path dst = root / std::string(252 - 1 - base.size(), 'd');
    fs::create_directory(dst);
    ASSERT_EQ(LibPath(dst.string()).size() + 1, 252u);
    test::WritePatternFile(dst / "a.cf", Rules(7, 50));
    const WString o = LibPath((root / "o").string()), n = LibPath((root / "n").string()),
                  d = LibPath((root / "u.dif").string()), t = LibPath((root / "t").string()),
                  l = LibPath(NOL_ENGINE_DIR), w = LibPath(dst.string());
    NolPbParams_t build{o.c_str(), n.c_str(), d.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
    ASSERT_EQ(NolPatchBuild(&build, 0, nullptr, nullptr, 0, 0), ERR_SUCCESS);
    NolPaParams_t apply{w.c_str(), d.c_str(), w.c_str(), t.c_str(), l.c_str(), nullptr, nullptr};
    CallbackRecorder rec;
    EXPECT_EQ(NolPatchApply(&apply, 0, &CallbackRecorder::Callback, &rec, 0, 0), ERR_SUCCESS);
    EXPECT_EQ(test::ReadPatternFile(dst / "a.cf"), Rules(8, 50));
}

TEST_F(Commit, ReservedAndForeignFilesNeverCountAsPatternFiles) {
    const fs::path set = FreshOld("set");
    const std::string before = Hash(set);
    test::WriteFile(set / "~nol_new_0123456789abcdef.tmp", "half a staged file");
    test::WriteFile(set / "~NOL_old_0123456789abcdef.tmp", "a kept file");
    EXPECT_EQ(Hash(set), before);
    // A hash only reads: the leftovers stay until an update of the folder removes the exact
    // names it makes (a name in another case is not one of them on a case-sensitive system).
    EXPECT_EQ(Raw(set).size(), oldRaw_.size() + 2);
    CallbackRecorder rec;
    ASSERT_EQ(ApplyInto(set, set, &rec), ERR_SUCCESS);
    EXPECT_TRUE(Raw(set, false) == newRaw_);
    EXPECT_FALSE(fs::exists(set / "~nol_new_0123456789abcdef.tmp"));
    EXPECT_EQ(rec.Lines(LOG_WARNING).size(),
              fs::exists(set / "~NOL_old_0123456789abcdef.tmp") ? 1u : 2u);
}

TEST_F(Commit, ADamagedJournalStopsEveryCallAndTouchesNothing) {
    const fs::path set = FreshOld("set");
    test::WriteFile(set / "~nol_journal", "nolpatch set commit 1\nentry 0061 0062 - 1 2\nend 7\n");
    test::WriteFile(set / "~nol_new_0123456789abcdef.tmp", "staged");
    const FileSet before = Raw(set);
    CallbackRecorder rec;
    EXPECT_EQ(ApplyInto(set, set, &rec), ERR_DISK_ACCESS);
    EXPECT_TRUE(Raw(set) == before);
    const auto errors = rec.Lines(LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("holds an unfinished update that can be neither finished nor "
                                  "undone: its journal is damaged"),
              std::string::npos)
        << errors.front();
    int32_t code = ERR_SUCCESS;
    Hash(set, &code);
    EXPECT_EQ(code, ERR_DISK_ACCESS);
}

#if !defined(_WIN32)
TEST_F(Commit, AReplacedFileKeepsItsModeAndNewFilesAreNotWorldWritable) {
    const fs::path set = FreshOld("set");
    fs::permissions(set / "a.ptn", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(set / "b.ptn", fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(ApplyInto(set, set, nullptr), ERR_SUCCESS);
    EXPECT_EQ(fs::status(set / "a.ptn").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(set / "b.ptn").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(fs::status(set / "d.ptn").permissions() & fs::perms::others_write, fs::perms::none);
    if (geteuid() == 0) {
        FreshOld("set");
        ASSERT_EQ(chown((set / "a.ptn").c_str(), 65534, 65534), 0);
        ASSERT_EQ(ApplyInto(set, set, nullptr), ERR_SUCCESS);
        struct stat info;
        ASSERT_EQ(stat((set / "a.ptn").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    }
}
#else
TEST_F(Commit, AReplacedReadOnlyFileStaysReadOnlyAndLeavesNothingBehind) {
    // The kept old file carries the read-only attribute too: it must still be removed.
    const fs::path set = FreshOld("set");
    fs::permissions(set / "a.ptn",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_EQ(ApplyInto(set, set, nullptr), ERR_SUCCESS);
    const uint32_t attributes =
        platform::GetFileAttributes(LibPath((set / "a.ptn").string()).c_str());
    ASSERT_NE(attributes, platform::kInvalidFileAttributes);
    EXPECT_NE(attributes & platform::kAttributeReadOnly, 0u);
    fs::permissions(set / "a.ptn", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(Raw(set) == newRaw_);
    EXPECT_EQ(platform::GetFileAttributes(LibPath((set / "d.ptn").string()).c_str()) &
                  platform::kAttributeReadOnly,
              0u);
}
#endif

TEST_F(Commit, LinksPlantedAtWorkingNamesWriteNothingOutside) {
    const fs::path set = FreshOld("set");
    const fs::path temp = dir_.path() / "temp";
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(temp);
    fs::create_directories(outside);
    test::WriteFile(outside / "victim", "untouched");
    std::error_code linkError;
    for (const char *name : {"~ro_a.ptn", "~ro_b.ptn", "~ro_c.ptn", "~ro_old.ptn", "~rn_new.ptn",
                             "~rn_a.ptn", "~rn_b.ptn", "~rn_d.ptn"}) {
        fs::create_symlink(outside / "victim", temp / name, linkError);
        // Windows gives links to privileged users only, and Wine makes none.
        if (linkError)
            GTEST_SKIP() << "this system makes no symbolic links: " << linkError.message();
    }
    // A link at the journal's name is no journal of the library's: refused, and not followed.
    fs::create_symlink(outside / "journal", set / "~nol_journal");  // dangling
    ASSERT_EQ(ApplyInto(set, set, nullptr, temp), ERR_DISK_ACCESS);
    EXPECT_FALSE(fs::exists(outside / "journal"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(set / "~nol_journal")));
    fs::remove(set / "~nol_journal");
    ASSERT_EQ(ApplyInto(set, set, nullptr, temp), ERR_SUCCESS);
    EXPECT_EQ(test::ReadFile(outside / "victim"), "untouched");
    EXPECT_FALSE(fs::exists(outside / "journal"));
    EXPECT_TRUE(Raw(set) == newRaw_);
    for (const auto &entry : fs::directory_iterator(temp)) {
        EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << entry.path();
#if !defined(_WIN32)  // POSIX modes; the owner-only access lists are tested in win32_test.cpp
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write)
                << entry.path();
        }
#endif
    }
}

#if !defined(_WIN32)  // FIFOs in folders are POSIX's; Windows has none
TEST_F(Commit, AFifoInASetIsRefusedWithoutWaitingForAWriter) {
    const fs::path set = FreshOld("set");
    ASSERT_EQ(mkfifo((set / "pipe.ptn").c_str(), 0600), 0);
    int32_t code = ERR_SUCCESS;
    Hash(set, &code);
    EXPECT_EQ(code, ERR_BAD_PARAMETERS);
    // A FIFO under a name the difference file lists is not an existing file.
    fs::remove(set / "b.ptn");
    ASSERT_EQ(mkfifo((set / "b.ptn").c_str(), 0600), 0);
    CallbackRecorder rec;
    EXPECT_EQ(ApplyInto(set, set, &rec), ERR_SOURCE_NOT_EXIST);
}
#endif

TEST_F(Commit, AFolderHeldByAnotherWriterIsWaitedForThenRefused) {
    const fs::path set = FreshOld("set");
    platform::FolderLock other;
    ASSERT_TRUE(other.TryAcquire(LibPath(set.string()).c_str()));
    CallbackRecorder rec;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ApplyInto(set, set, &rec), ERR_DISK_ACCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    const auto errors = rec.Lines(LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("is in use by another operation of the library"),
              std::string::npos);
    FileSet during = Raw(set);
    during.erase("~nol_lock");  // the other writer's lock file, on Windows
    EXPECT_TRUE(during == oldRaw_);
    other.Release();
    EXPECT_EQ(ApplyInto(set, set, nullptr), ERR_SUCCESS);
}

}  // namespace
}  // namespace nol
