// Power cuts at every file operation of an apply and of a recovery, through the exported functions
// with the real engine. The platform layer's power-cut model (platform/durability_model.h) stops
// the process at the cut and puts the destination back to what the disk may hold when the power
// returns: what was flushed, plus none, all, every subset or random subsets of what was not. The
// next call must then find exactly one release, and a retry must give the new one. A flush that
// is missing or comes too late lets some subset mix the releases or lose the journal.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interface/apply_options.h"
#include "nolpatch/nolpatch.h"
#include "platform/durability_model.h"
#include "platform/platform.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/update_calls.h"
#include "support/wide.h"

namespace nol {
namespace {

namespace fs = std::filesystem;
namespace durability = platform::durability;
using test::LibPath;
using test::Rules;
using test::TempDir;
using test::WString;
using Survivors = durability::Survivors;

using FileSet = std::map<std::string, std::string>;

bool IsReserved(const std::string &name) {
    std::string folded = name;
    for (char &c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded.rfind("~nol_", 0) == 0;
}

// Every regular file of a folder, byte for byte; the library's own names only when asked.
FileSet Raw(const fs::path &folder, bool withReserved = true) {
    FileSet out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || (!withReserved && IsReserved(name))) continue;
        if (name == "~nol_lock") continue;  // a lock file of a call still under way (Windows)
        out[name] = test::ReadFile(entry.path());
    }
    return out;
}

std::string Describe(const Survivors &s) {
    switch (s.kind) {
        case Survivors::Kind::kNone:
            return "none survive";
        case Survivors::Kind::kAll:
            return "all survive";
        case Survivors::Kind::kMask:
            return "subset " + std::to_string(s.value);
        case Survivors::Kind::kRandom:
            return "random subset, seed " + std::to_string(s.value);
    }
    return {};
}

// Under Wine a file operation costs ten times what it does on Linux: the Windows suite tries every
// third kill point of a recovery, two random subsets instead of four, and leaves out the subsets
// of one change alone.
#if defined(_WIN32)
constexpr uint64_t kKillPointStride = 3;
constexpr uint64_t kRandomSubsets = 2;
constexpr bool kEachAlone = false;
#else
constexpr uint64_t kKillPointStride = 1;
constexpr uint64_t kRandomSubsets = 4;
constexpr bool kEachAlone = true;
#endif

// What survives a cut with `pending` changes, after "none" (always tried first): every subset
// when there are few; else all, all but one, each one alone and a few random subsets (seeded by
// the cut point, so that each cut point tries other ones).
std::vector<Survivors> MoreSurvivors(size_t pending, uint64_t cut) {
    std::vector<Survivors> out;
    if (pending == 0) return out;
    if (pending <= 4) {
        for (uint64_t mask = 1; mask < (uint64_t{1} << pending); ++mask) {
            out.push_back({Survivors::Kind::kMask, mask});
        }
        return out;
    }
    out.push_back({Survivors::Kind::kAll, 0});
    if (pending <= 64) {
        const uint64_t all = pending == 64 ? ~uint64_t{0} : (uint64_t{1} << pending) - 1;
        for (size_t i = 0; i < pending; ++i) {
            out.push_back({Survivors::Kind::kMask, all & ~(uint64_t{1} << i)});
            if (kEachAlone) out.push_back({Survivors::Kind::kMask, uint64_t{1} << i});
        }
    }
    for (uint64_t seed = 0; seed < kRandomSubsets; ++seed) {
        out.push_back({Survivors::Kind::kRandom, cut * 16 + seed});
    }
    return out;
}

// The model keeps what is durable; the disk's own flushes only cost time here (ten times the
// rest of the test on a disk), so the folders go on a memory file system where there is one.
std::filesystem::path WorkBase() {
    std::error_code error;
    return fs::is_directory("/dev/shm", error) ? fs::absolute("/dev/shm") : fs::path();
}

// The same update as the commit tests: three old files, one changed, one dropped, one added,
// one kept.
class PowerCut : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = new TempDir(WorkBase());
        const fs::path root = shared_->path();
        for (const char *d : {"old", "new", "temp"}) fs::create_directory(root / d);
        test::WriteThreeFileReleases(root);
        ASSERT_EQ(test::BuildUpdate(root / "old", root / "new", root / "update.dif", root / "temp"),
                  ERR_SUCCESS);
        fs::copy(root / "old", root / "reference");
        ASSERT_EQ(Apply(root / "reference", root / "reference", false), ERR_SUCCESS);
        oldRaw_ = Raw(root / "old");
        newRaw_ = Raw(root / "reference");
        // With the dropped files removed, only the new set's own files remain.
        newDroppedRaw_ = newRaw_;
        newDroppedRaw_.erase("c.ptn");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void TearDown() override { durability::Stop(); }

    static int32_t Apply(const fs::path &src, const fs::path &dst, bool removeDropped) {
        const fs::path root = shared_->path();
        ApplyOptions options;
        options.removeDropped = true;
        return test::ApplyUpdate(src, root / "update.dif", dst, root / "temp", nullptr,
                                 removeDropped ? &options : nullptr);
    }
    static int32_t Hash(const fs::path &set) {
        std::array<char, 17> buf{};
        return NolGetHash(LibPath(set.string()).c_str(),
                          LibPath((shared_->path() / "temp").string()).c_str(), buf.data(), 17,
                          nullptr, nullptr, 0, 0);
    }
    fs::path FreshOld(const std::string &name) {
        const fs::path folder = dir_.path() / name;
        fs::remove_all(folder);
        fs::copy(shared_->path() / "old", folder);
        return folder;
    }

    // The file operations `call` makes after `prepare`, recorded by the model without a cut, and
    // (in `count`) how many the fault switch counted.
    static std::vector<durability::Operation> OperationsOf(const std::function<void()> &prepare,
                                                           const std::function<void()> &call,
                                                           uint64_t *count = nullptr) {
        prepare();
        durability::Start();
        call();
        if (count != nullptr) *count = platform::FileOperationCount();
        durability::Stop();
        return durability::Operations();
    }

    // Cuts `call` at each of its file operations (and after its last), in `folder`, for each
    // choice of survivors, and has `check` judge the folder after the rollback. Returns a summary
    // of the failures, empty when there were none.
    static std::string CutEverywhere(const fs::path &folder, const std::function<void()> &prepare,
                                     const std::function<void()> &call,
                                     const std::function<std::string()> &check) {
        uint64_t operations = 0;
        OperationsOf(prepare, call, &operations);
        EXPECT_GT(operations, 5u);
        size_t runs = 0;
        std::vector<std::string> failures;
        for (uint64_t k = 1; k <= operations + 1; ++k) {
            std::vector<Survivors> choices{{Survivors::Kind::kNone, 0}};
            for (size_t i = 0; i < choices.size(); ++i) {
                prepare();
                durability::Watch(LibPath(folder.string()).c_str());
                durability::StartWithCutAt(k);
                call();
                if (i == 0) {
                    for (const Survivors &s : MoreSurvivors(durability::PendingChanges(), k)) {
                        choices.push_back(s);
                    }
                }
                bool ok = false;
                const std::string kept = durability::RollBack(choices[i], &ok);
                ++runs;
                const std::string failure = ok ? check() : std::string("the model failed");
                if (!failure.empty()) {
                    failures.push_back("cut at operation " + std::to_string(k) + " of " +
                                       std::to_string(operations) + ", " + Describe(choices[i]) +
                                       ": " + failure + "\n" + kept);
                }
            }
        }
        if (failures.empty()) return {};
        std::string summary = std::to_string(failures.size()) + " of " + std::to_string(runs) +
                              " cuts failed; the first ones:\n";
        for (size_t i = 0; i < failures.size() && i < 3; ++i) summary += failures[i] + "\n";
        return summary;
    }

    // The folder after one more call is exactly one release, and a retry gives the new one.
    static std::string OneReleaseThenNew(const fs::path &src, const fs::path &dst,
                                         bool removeDropped) {
        const FileSet &expected = removeDropped ? newDroppedRaw_ : newRaw_;
        const int32_t code = Hash(dst);
        if (code != ERR_SUCCESS) return "the next hash failed with " + std::to_string(code);
        const FileSet after = Raw(dst, false);
        if (after == expected) return {};
        if (after != oldRaw_) return "a mix of releases";
        const int32_t retry = Apply(src, dst, removeDropped);
        if (retry != ERR_SUCCESS) return "the retry failed with " + std::to_string(retry);
        if (Raw(dst) != expected) return "the retry did not give exactly the new release";
        return {};
    }

    static inline TempDir *shared_ = nullptr;
    static inline FileSet oldRaw_, newRaw_, newDroppedRaw_;
    TempDir dir_{WorkBase()};
};

struct ApplyCase {
    const char *name;
    bool inPlace;
    bool removeDropped;
};

void PrintTo(const ApplyCase &c, std::ostream *out) {
    *out << c.name;
}

class PowerCutDuringApply : public PowerCut, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(PowerCutDuringApply, LeavesOneReleaseAfterTheNextCall) {
    const ApplyCase &c = GetParam();
    const fs::path src = dir_.path() / "src";
    const fs::path dst = c.inPlace ? src : dir_.path() / "dst";
    const auto prepare = [&] {
        FreshOld("src");
        if (!c.inPlace) FreshOld("dst");
    };
    const auto apply = [&] { Apply(src, dst, c.removeDropped); };
    const std::string failures = CutEverywhere(
        dst, prepare, apply, [&] { return OneReleaseThenNew(src, dst, c.removeDropped); });
    EXPECT_TRUE(failures.empty()) << failures;
}

INSTANTIATE_TEST_SUITE_P(, PowerCutDuringApply,
                         ::testing::Values(ApplyCase{"InPlace", true, false},
                                           ApplyCase{"IntoAnotherFolder", false, false},
                                           ApplyCase{"InPlaceRemovingDropped", true, true}),
                         [](const auto &param) { return std::string(param.param.name); });

// A recovery cut at each of its operations: of a commit killed in the middle of its renames
// (forward), and of one whose remaining staged file was then damaged by a torn write (back).
struct RecoveryCase {
    const char *name;
    bool damageStaged;
};

void PrintTo(const RecoveryCase &c, std::ostream *out) {
    *out << c.name;
}

class PowerCutDuringRecovery : public PowerCut,
                               public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(PowerCutDuringRecovery, LeavesOneReleaseAfterTheNextCall) {
    const RecoveryCase &c = GetParam();
    const fs::path set = dir_.path() / "set";
    // The kill points that leave a journal to recover: the operations of a clean apply from its
    // first rename of a file of the set to its last operation in the set's folder.
    const auto operations = OperationsOf([&] { FreshOld("set"); }, [&] { Apply(set, set, false); });
    uint64_t first = 0, last = 0;
    for (const auto &op : operations) {
        const fs::path path = fs::path(op.path);
        if (path.parent_path().filename() != "set") continue;
        const bool setFile = !IsReserved(path.filename().string()) ||
                             (!op.to.empty() && !IsReserved(fs::path(op.to).filename().string()));
        if (first == 0 && op.kind == durability::Operation::Kind::kMove && setFile)
            first = op.index;
        last = op.index;
    }
    ASSERT_GT(first, 0u);
    size_t tried = 0;
    for (uint64_t killAt = first; killAt <= last; killAt += kKillPointStride) {
        SCOPED_TRACE("apply killed at operation " + std::to_string(killAt));
        bool damaged = false;
        const auto prepare = [&] {
            FreshOld("set");
            platform::FailFileOperationsFrom(killAt);
            Apply(set, set, false);
            platform::FailFileOperationAt(0);
            damaged = false;
            if (!c.damageStaged) return;
            for (const auto &entry : fs::directory_iterator(set)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("~nol_new_", 0) != 0) continue;
                // A torn write: the same size, some bytes in the middle not what was written.
                std::string bytes = test::ReadFile(entry.path());
                for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) {
                    bytes[i] = static_cast<char>(~bytes[i]);
                }
                test::WriteFile(entry.path(), bytes);
                damaged = true;
                break;
            }
        };
        prepare();
        if (!fs::exists(set / "~nol_journal") || (c.damageStaged && !damaged)) continue;
        ++tried;
        const std::string failures = CutEverywhere(
            set, prepare, [&] { Hash(set); }, [&] { return OneReleaseThenNew(set, set, false); });
        EXPECT_TRUE(failures.empty()) << failures;
    }
    EXPECT_GE(tried, 2u);
}

INSTANTIATE_TEST_SUITE_P(, PowerCutDuringRecovery,
                         ::testing::Values(RecoveryCase{"Forward", false},
                                           RecoveryCase{"Back", true}),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace nol
