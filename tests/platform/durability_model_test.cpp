// The power-cut model against the rules it stands for: what a file operation leaves after a cut
// when none, all or some of the changes since the last flushes survive.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/durability_model.h"
#include "platform/platform.h"
#include "tests/platform/test_support.h"

namespace nol::platform {
namespace {

using testing::ReadFile;
using testing::TempFolder;
namespace fs = std::filesystem;
using Survivors = durability::Survivors;
using Files = std::map<std::string, std::string>;

// Maps each file name to its full content, so one comparison catches a missing file, an extra one
// and wrong bytes alike. The map also removes any dependence on the order in which the folder is
// read.
Files Listing(const fs::path &folder) {
    Files out;
    for (const auto &entry : fs::directory_iterator(folder)) {
        out[entry.path().filename().string()] = ReadFile(entry.path());
    }
    return out;
}

// Carries out a case's steps through the platform's file calls, the ones the model follows, while
// the tests prepare and inspect the folder by other means. It holds only a reference to the
// folder, so it must not outlive it.
struct Steps {
    const TempFolder &temp;
    String At(const char *name) const { return temp.Wide(Widen(name)); }
    // A new file with `bytes`, its data flushed when asked; closed.
    void Create(const char *name, const std::string &bytes, bool flush) const {
        // Counts as three operations without a flush (create, write, close) and four with one. The
        // test that cuts at operation 5 depends on this count and order.
        std::FILE *file = CreateNewFile(At(name).c_str(), FileContent::kShared);
        // Leaves only Create when it fails; the case's later steps still run.
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(platform::WriteFile(file, bytes.data(), bytes.size()));
        if (flush) {
            EXPECT_TRUE(FlushFile(file));
        }
        // Closing does not make the data durable: a file created without a flush may still come
        // back empty after the cut.
        EXPECT_TRUE(CloseFile(file));
    }
    void Move(const char *from, const char *to) const {
        EXPECT_TRUE(MoveFile(At(from).c_str(), At(to).c_str()));
    }
    void Delete(const char *name) const { EXPECT_TRUE(DeleteFile(At(name).c_str())); }
    void FlushTheFolder() const { EXPECT_TRUE(FlushFolder(temp.Wide().c_str())); }
};

// Both expectations describe the whole folder, so a step that should leave no trace is checked as
// well.
struct Case {
    const char *name;
    std::function<void(const Steps &)> run;
    Files none;  // after a cut that keeps nothing but what was flushed
    Files all;   // after one that keeps everything
};

// Must match the file that SetUp and Reset write; it is the expected result wherever a change is
// undone completely.
const Files kOld{{"old", "old bytes"}};

#if !defined(_WIN32)
// POSIX: a name is durable with its folder's flush, a file's data with its own.
const Case kCases[] = {
    {"a new file is durable only with its data and its folder flushed",
     [](const Steps &s) { s.Create("new", "data", false); },
     kOld,
     {{"old", "old bytes"}, {"new", "data"}}},
    {"a flushed file's name is not durable without its folder",
     [](const Steps &s) { s.Create("new", "data", true); },
     kOld,
     {{"old", "old bytes"}, {"new", "data"}}},
    {"a durable name keeps an unflushed file's data only if it survives",
     [](const Steps &s) {
         s.Create("new", "data", false);
         // Makes the name durable but not the bytes, so the harshest cut leaves "new" in place
         // with no content.
         s.FlushTheFolder();
     },
     {{"old", "old bytes"}, {"new", ""}},
     {{"old", "old bytes"}, {"new", "data"}}},
    {"a file and its folder flushed are durable",
     [](const Steps &s) {
         s.Create("new", "data", true);
         s.FlushTheFolder();
     },
     {{"old", "old bytes"}, {"new", "data"}},
     {{"old", "old bytes"}, {"new", "data"}}},
    {"a rename is undone without its folder's flush",
     [](const Steps &s) { s.Move("old", "moved"); },
     kOld,
     {{"moved", "old bytes"}}},
    {"a rename after a flush stays",
     [](const Steps &s) {
         s.Move("old", "moved");
         s.FlushTheFolder();
     },
     {{"moved", "old bytes"}},
     {{"moved", "old bytes"}}},
    {"a deletion is undone without its folder's flush",
     [](const Steps &s) { s.Delete("old"); },
     kOld,
     {}},
    {"a renamed file's data is apart from its name",
     [](const Steps &s) {
         s.Create("staged", "data", false);
         // Two folder flushes are needed for the name: this one settles the creation of "staged",
         // the one after the move settles the rename. The data is never flushed, so "target" can
         // still end up empty.
         s.FlushTheFolder();
         s.Move("staged", "target");
         s.FlushTheFolder();
     },
     {{"old", "old bytes"}, {"target", ""}},
     {{"old", "old bytes"}, {"target", "data"}}},
};
#else
// Windows: FlushFolder has nothing to do; a rename is written through, with the creation of the
// file it moves; a creation or a deletion alone is never known to be durable.
const Case kCases[] = {
    {"a new file is never known to be durable",
     [](const Steps &s) {
         s.Create("new", "data", true);
         // Even with the data and the folder both flushed, the harshest cut removes the file here,
         // whereas the same steps on POSIX keep it.
         s.FlushTheFolder();
     },
     kOld,
     {{"old", "old bytes"}, {"new", "data"}}},
    {"a rename is durable at once",
     [](const Steps &s) { s.Move("old", "moved"); },
     {{"moved", "old bytes"}},
     {{"moved", "old bytes"}}},
    {"a deletion is never known to be durable", [](const Steps &s) { s.Delete("old"); }, kOld, {}},
    {"a renamed file is durable with its name, its data with its own flush",
     [](const Steps &s) {
         s.Create("staged", "data", false);
         // The move settles the new name and the creation behind it, but not the bytes, so
         // "target" exists and is empty after the harshest cut.
         s.Move("staged", "target");
     },
     {{"old", "old bytes"}, {"target", ""}},
     {{"old", "old bytes"}, {"target", "data"}}},
};
#endif

class DurabilityModel : public ::testing::Test {
  protected:
    void SetUp() override { testing::WriteFile(temp_.path() / "old", "old bytes"); }
    // Runs after a failed fatal assertion too, so a test that ends early does not leave the model
    // active for the next one.
    void TearDown() override { durability::Stop(); }
    // The order matters: the folder is named first, then recording starts, then the steps run, and
    // only then is the cut applied. "old" is written before recording starts, so it belongs to the
    // state that every cut falls back to.
    void Run(const Case &c, const Survivors &survivors) {
        durability::Watch(temp_.Wide().c_str());
        durability::Start();
        c.run(Steps{temp_});
        bool ok = false;
        // The report is kept in the fixture so that the callers' later checks can print it when
        // the folder's content is wrong.
        report_ = durability::RollBack(survivors, &ok);
        EXPECT_TRUE(ok) << report_;
    }
    // Puts the folder back to its starting state at the same path, which is needed when one test
    // makes several runs.
    void Reset() {
        fs::remove_all(temp_.path());
        fs::create_directory(temp_.path());
        testing::WriteFile(temp_.path() / "old", "old bytes");
    }
    TempFolder temp_;
    std::string report_;
};

TEST_F(DurabilityModel, KeepsWhatWasFlushedAndDropsOrKeepsTheRest) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Reset();
        Run(c, {Survivors::Kind::kNone, 0});
        EXPECT_EQ(Listing(temp_.path()), c.none) << report_;
        // The first run leaves the folder as the cut made it. After a durable rename, for
        // instance, "old" is gone and the second run's move would have nothing to move.
        Reset();
        Run(c, {Survivors::Kind::kAll, 0});
        EXPECT_EQ(Listing(temp_.path()), c.all) << report_;
    }
}

#if !defined(_WIN32)  // renames wait for their folder's flush on POSIX only
TEST_F(DurabilityModel, EachChangeSurvivesOnItsOwn) {
    // Two renames: either may survive without the other.
    testing::WriteFile(temp_.path() / "other", "other bytes");
    // The two expectations stay empty because Run does not look at them; this test compares the
    // folder itself.
    const Case renames{"two renames",
                       [](const Steps &s) {
                           s.Move("old", "x");
                           s.Move("other", "y");
                       },
                       {},
                       {}};
    // Mask 2 is binary 10: bit 0 is clear, so the first change, old to x, is dropped; bit 1 is
    // set, so the second, other to y, is kept.
    Run(renames, {Survivors::Kind::kMask, 2});
    EXPECT_EQ(Listing(temp_.path()), (Files{{"old", "old bytes"}, {"y", "other bytes"}}))
        << report_;
    // The folder alone would not show how the model judged each change, so the report's wording
    // for a dropped and a kept rename is checked too.
    EXPECT_NE(report_.find("dropped: rename old -> x"), std::string::npos) << report_;
    EXPECT_NE(report_.find("kept: rename other -> y"), std::string::npos) << report_;
    // A rename whose source's creation did not survive does not happen either.
    Reset();
    const Case createThenMove{"create, flush the data, rename",
                              [](const Steps &s) {
                                  s.Create("staged", "data", true);
                                  s.Move("staged", "target");
                              },
                              {},
                              {}};
    // The data is already flushed, so the creation is change 0 and the rename is change 1. The
    // mask drops the creation and selects the rename, but with no "staged" to move, neither name
    // may appear.
    Run(createThenMove, {Survivors::Kind::kMask, 2});
    EXPECT_EQ(Listing(temp_.path()), kOld) << report_;
}
#endif

TEST_F(DurabilityModel, ARandomSurvivorKeepsAtMostAPrefixOfUnflushedData) {
    const std::string data(1000, 'd');
    size_t torn = 0;
    for (uint64_t seed = 0; seed < 40; ++seed) {
        Reset();
        durability::Watch(temp_.Wide().c_str());
        durability::Start();
        Steps{temp_}.Create("new", data, false);
        // Settles the name, so "new" exists after every cut and only the amount of its data is
        // left to the seed.
        Steps{temp_}.FlushTheFolder();
        bool ok = false;
        report_ = durability::RollBack({Survivors::Kind::kRandom, seed}, &ok);
        ASSERT_TRUE(ok) << report_;
        const std::string after = ReadFile(temp_.path() / "new");
        // Also fails if the file grew: compare takes at most the 1000 bytes there are, and a
        // longer result would not equal them.
        EXPECT_EQ(data.compare(0, after.size(), after), 0) << report_;
        // Counts only real tears, from 1 to 999 bytes; an empty or complete file would also come
        // from a model that keeps data whole or not at all.
        if (!after.empty() && after.size() < data.size()) ++torn;
    }
    // At least one of the forty seeds must tear the file, or the prefix check above would not have
    // been put to use.
    EXPECT_GT(torn, 0u);
}

TEST_F(DurabilityModel, TheCutStopsEveryLaterOperation) {
    durability::Watch(temp_.Wide().c_str());
    const Steps s{temp_};
    // Operations: create 1, write 2, flush 3, close 4, flush of the folder 5 (cut), rename 6.
    durability::StartWithCutAt(5);
    s.Create("new", "data", true);
    EXPECT_FALSE(FlushFolder(temp_.Wide().c_str()));
    EXPECT_FALSE(MoveFile(s.At("old").c_str(), s.At("moved").c_str()));
    // The write is no longer pending because operation 3 flushed it; the creation is, because the
    // folder flush that would have settled it was cut.
    EXPECT_EQ(durability::PendingChanges(), 1u);  // the creation of "new"
    bool ok = false;
    report_ = durability::RollBack({Survivors::Kind::kNone, 0}, &ok);
    EXPECT_TRUE(ok) << report_;
    EXPECT_EQ(Listing(temp_.path()), kOld) << report_;
    // The switch is off again.
    EXPECT_TRUE(MoveFile(s.At("old").c_str(), s.At("moved").c_str()));
    const auto operations = durability::Operations();
    // Neither the two refused calls nor the rename made after the rollback appear in the list,
    // only the four that succeeded before the cut.
    ASSERT_EQ(operations.size(), 4u);
    EXPECT_EQ(operations[0].kind, durability::Operation::Kind::kCreate);
    EXPECT_EQ(operations[3].kind, durability::Operation::Kind::kClose);
    // Operation numbers start at 1 while the list starts at 0, so the entry at position 3 is
    // operation 4.
    EXPECT_EQ(operations[3].index, 4u);
}

}  // namespace
}  // namespace nol::platform
