// The folders that dead runs of the tool leave: only a private folder of this user's, by its exact
// name, not a link, whose run mark nobody holds, is removed, with everything in it; a live run's
// folder, an unmarked folder, another name, a link and another user's folder stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/tool_files.h"
#include "tests/platform/test_support.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nol::platform {
namespace {

using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// Paths as the tool's platform calls take them: UTF-8.
std::string Utf8(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
fs::path FromUtf8(const std::string &text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

class DeadRuns : public ::testing::Test {
  protected:
    // A private folder as the tool makes it, with working files in it.
    fs::path MakePrivate(const std::string &prefix = "nolpatch-") {
        std::string path, error;
        EXPECT_TRUE(CreatePrivateFolder(Root(), prefix, &path, &error)) << error;
        WriteFile(FromUtf8(path) / "~ro_old.ptn", "decrypted");
        fs::create_directory(FromUtf8(path) / "sub");
        WriteFile(FromUtf8(path) / "sub" / "x", "x");
        return FromUtf8(path);
    }
    std::string Root() const { return Utf8(temp_.path()); }
    TempFolder temp_;
};

TEST_F(DeadRuns, OnlyTheFoldersOfRunsThatAreOverGo) {
    const fs::path dead = MakePrivate(), live = MakePrivate(), unmarked = MakePrivate(),
                   otherName = MakePrivate("other-");
    RunMark deadMark, liveMark, otherMark;
    std::string error;
    ASSERT_TRUE(deadMark.Place(Utf8(dead), &error)) << error;
    ASSERT_TRUE(liveMark.Place(Utf8(live), &error)) << error;
    ASSERT_TRUE(otherMark.Place(Utf8(otherName), &error)) << error;
    deadMark.Release();  // as a kill lets it go
    otherMark.Release();
    // Names close to the tool's own: too short, too long, a character mkdtemp does not use.
    std::vector<fs::path> nearNames;
    for (const char *name : {"nolpatch-abc", "nolpatch-abcdefg", "nolpatch-ab.def"}) {
        nearNames.push_back(temp_.path() / name);
        fs::create_directory(nearNames.back());
        RunMark mark;
        ASSERT_TRUE(mark.Place(Utf8(nearNames.back()), &error)) << error;
    }

    EXPECT_EQ(RemoveDeadPrivateFolders(Root(), "nolpatch-"), 1);
    EXPECT_FALSE(fs::exists(dead));
    for (const fs::path &kept : {live, unmarked, otherName}) {
        EXPECT_TRUE(fs::exists(kept / "~ro_old.ptn")) << kept;
    }
    for (const fs::path &kept : nearNames) EXPECT_TRUE(fs::exists(kept)) << kept;
    liveMark.Release();
    EXPECT_EQ(RemoveDeadPrivateFolders(Root(), "nolpatch-"), 1) << "the run is over now";
    EXPECT_FALSE(fs::exists(live));
    EXPECT_TRUE(fs::exists(unmarked)) << "without a mark nothing proves its run is over";
}

TEST_F(DeadRuns, AMarkCannotBePlacedTwice) {
    const fs::path folder = MakePrivate();
    RunMark first, second;
    std::string error;
    ASSERT_TRUE(first.Place(Utf8(folder), &error)) << error;
    EXPECT_FALSE(second.Place(Utf8(folder), &error));
    EXPECT_NE(error.find("cannot mark the private folder"), std::string::npos) << error;
}

#if !defined(_WIN32)  // links and other users as POSIX has them
TEST_F(DeadRuns, ALinkOrAnotherUsersFolderIsNeverRemoved) {
    // A dead run's folder elsewhere, and a link to it under a name of the tool's own.
    TempFolder elsewhere;
    std::string path, error;
    ASSERT_TRUE(CreatePrivateFolder(elsewhere.path().string(), "nolpatch-", &path, &error));
    {
        RunMark mark;
        ASSERT_TRUE(mark.Place(path, &error)) << error;
    }
    const fs::path link = temp_.path() / "nolpatch-Ab12Cd";
    fs::create_directory_symlink(path, link);
    EXPECT_EQ(RemoveDeadPrivateFolders(Root(), "nolpatch-"), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(fs::path(path) / "~nolpatch_run.lock"));

    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    const fs::path theirs = MakePrivate();
    {
        RunMark mark;
        ASSERT_TRUE(mark.Place(theirs.string(), &error)) << error;
    }
    for (const fs::path &p : {theirs, theirs / "~nolpatch_run.lock"}) {
        ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(RemoveDeadPrivateFolders(Root(), "nolpatch-"), 0);
    EXPECT_TRUE(fs::exists(theirs / "~ro_old.ptn"));
}

// The mark is the process's: a run killed with its mark held leaves a folder the next run removes.
TEST_F(DeadRuns, AKilledRunsFolderIsRemovedByTheNextRun) {
    const fs::path folder = MakePrivate();
    const pid_t run = fork();
    if (run == 0) {
        RunMark mark;
        std::string error;
        if (!mark.Place(folder.string(), &error)) _exit(1);
        pause();
        _exit(0);
    }
    while (!fs::exists(folder / "~nolpatch_run.lock")) usleep(1000);
    EXPECT_EQ(RemoveDeadPrivateFolders(Root(), "nolpatch-"), 0) << "the run is alive";
    kill(run, SIGKILL);
    waitpid(run, nullptr, 0);
    EXPECT_EQ(RemoveDeadPrivateFolders(Root(), "nolpatch-"), 1);
    EXPECT_FALSE(fs::exists(folder));
}
#endif

}  // namespace
}  // namespace nol::platform
