// The install of a whole release (InstallSetWith, nolpatch update's way when a channel has no
// difference file for a set): the set becomes exactly the release, its other pattern files leave
// in the same commit, and a failure or a crash at any file operation leaves one release whole.
#include "interface/install_set.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "nolpatch/nolpatch.h"
#include "platform/platform.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol {
namespace {

namespace fs = std::filesystem;
using test::LibPath;
using test::Rules;
using test::TempDir;

using FileSet = std::map<std::string, std::string>;

// The plain content of every pattern file of a folder (the library's own names left out).
FileSet Plain(const fs::path &folder) {
    FileSet out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("~nol_", 0) == 0) continue;
        out[name] = test::ReadPatternFile(entry.path());
    }
    return out;
}

class InstallSet : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"old", "release", "temp"}) fs::create_directory(dir_ / d);
        test::WritePatternFile(dir_ / "old" / "a.ptn", Rules(1, 200));
        test::WritePatternFile(dir_ / "old" / "b.ptn", Rules(2, 200));
        test::WritePatternFile(dir_ / "old" / "local.ptn", Rules(3, 50));
        test::WritePatternFile(dir_ / "release" / "a.ptn", Rules(4, 200));
        test::WritePatternFile(dir_ / "release" / "b.ptn", Rules(2, 200));
        test::WritePatternFile(dir_ / "release" / "c.ptn", Rules(5, 100));
        oldPlain_ = Plain(dir_ / "old");
        newPlain_ = Plain(dir_ / "release");
    }
    void TearDown() override { platform::FailFileOperationAt(0); }

    fs::path FreshSet() {
        const fs::path set = dir_ / "set";
        fs::remove_all(set);
        fs::copy(dir_ / "old", set);
        return set;
    }
    int32_t Install(const fs::path &set) {
        return InstallSetWith(LibPath((dir_ / "release").string()).c_str(),
                              LibPath(set.string()).c_str(),
                              LibPath((dir_ / "temp").string()).c_str(), nullptr, nullptr);
    }
    int32_t Recover(const fs::path &set) {
        std::array<char, 17> digest{};
        return NolGetHash(LibPath(set.string()).c_str(), LibPath((dir_ / "temp").string()).c_str(),
                          digest.data(), 17, nullptr, nullptr, 0, 0);
    }

    TempDir dir_;
    FileSet oldPlain_, newPlain_;
};

TEST_F(InstallSet, TheSetBecomesExactlyTheRelease) {
    const fs::path set = FreshSet();
    ASSERT_EQ(Install(set), ERR_SUCCESS);
    EXPECT_EQ(Plain(set), newPlain_);
    EXPECT_TRUE(fs::is_empty(dir_ / "temp"));
    // Into an empty folder: a host's first release.
    fs::create_directory(dir_ / "empty");
    ASSERT_EQ(Install(dir_ / "empty"), ERR_SUCCESS);
    EXPECT_EQ(Plain(dir_ / "empty"), newPlain_);
}

TEST_F(InstallSet, AFileThatIsNoPatternFileIsRefusedTouchingNothing) {
    test::WriteFile(dir_ / "release" / "c.ptn", "not encrypted");
    const fs::path set = FreshSet();
    EXPECT_EQ(Install(set), ERR_SOURCE_NOT_VALID);
    EXPECT_EQ(Plain(set), oldPlain_);
    EXPECT_TRUE(fs::is_empty(dir_ / "temp"));
}

TEST_F(InstallSet, AFailureAtAnyFileOperationLeavesTheOldSet) {
    FreshSet();
    platform::FailFileOperationAt(0);
    ASSERT_EQ(Install(dir_ / "set"), ERR_SUCCESS);
    const uint64_t operations = platform::FileOperationCount();
    ASSERT_GT(operations, 10u);
    for (uint64_t k = 1; k <= operations; ++k) {
        SCOPED_TRACE("operation " + std::to_string(k) + " of " + std::to_string(operations));
        const fs::path set = FreshSet();
        platform::FailFileOperationAt(k);
        const int32_t result = Install(set);
        platform::FailFileOperationAt(0);
        ASSERT_EQ(Recover(set), ERR_SUCCESS);
        EXPECT_EQ(Plain(set), result == ERR_SUCCESS ? newPlain_ : oldPlain_);
    }
}

TEST_F(InstallSet, ACrashAtAnyFileOperationIsRecoveredToOneRelease) {
    FreshSet();
    platform::FailFileOperationAt(0);
    ASSERT_EQ(Install(dir_ / "set"), ERR_SUCCESS);
    const uint64_t operations = platform::FileOperationCount();
    size_t forward = 0, back = 0;
    for (uint64_t k = 1; k <= operations + 1; ++k) {
        SCOPED_TRACE("crash at operation " + std::to_string(k));
        const fs::path set = FreshSet();
        platform::FailFileOperationsFrom(k);  // nothing reaches the disk from here on
        Install(set);
        platform::FailFileOperationAt(0);
        ASSERT_EQ(Recover(set), ERR_SUCCESS);  // the next call finishes or undoes the commit
        const FileSet after = Plain(set);
        ASSERT_TRUE(after == oldPlain_ || after == newPlain_) << "a mix of releases";
        ++(after == newPlain_ ? forward : back);
    }
    EXPECT_GT(forward, 0u);
    EXPECT_GT(back, 0u);
}

}  // namespace
}  // namespace nol
