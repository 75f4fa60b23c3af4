// NolIsLibRunnable: the folder checks, both libraries with every entry point, and nothing left
// loaded afterwards.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fake_engine.h"
#include "nolpatch/nolpatch.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol::test {
namespace {

using Lines = std::vector<std::pair<int32_t, std::string>>;

// Runs the check against folders of fake libraries and measures what it loaded and freed. SetUp
// resets the fake engine and takes a snapshot of its record; the load helpers then report
// differences from that snapshot. The log lines come from the recorder, which SetUp does not
// clear.
class LibRunnableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetFakeEngine();
        // Must follow the reset, since the counts below subtract this snapshot.
        before = Record();
    }

    uint8_t Check(const WString &folder) {
        return NolIsLibRunnable(folder.c_str(), &CallbackRecorder::Callback, &rec);
    }
    // Turns the recorded events into pairs of level and text, so a test can compare the complete
    // log in one step. An event that is not a log line fails the test here.
    Lines Logged() const {
        Lines lines;
        for (const auto &e : rec.events) {
            EXPECT_EQ(e.cmd, static_cast<uint32_t>(CMD_LOG));  // nothing but lines
            lines.emplace_back(e.arg, e.text);
        }
        return lines;
    }
    // Both addresses are printed as 16 upper-case hex digits with leading zeros, so 0x1A2B becomes
    // 0000000000001A2B. They belong to this test's own recorder, so the text has to be built at
    // run time.
    std::string StartLine(const std::string &folder) const {
        char pointers[64];
        std::snprintf(pointers, sizeof pointers, "%016" PRIXPTR ":%016" PRIXPTR,
                      reinterpret_cast<uintptr_t>(&CallbackRecorder::Callback),
                      reinterpret_cast<uintptr_t>(&rec));
        return "start to check whether the library is runnable, with lib_folder(" + folder +
               "), callback(" + pointers + ")";
    }
    int32_t BuildLoads() const { return Record().buildLoads - before.buildLoads; }
    int32_t ApplyLoads() const { return Record().applyLoads - before.applyLoads; }
    // Libraries loaded by the check and not freed again.
    int32_t StillLoaded() const {
        // One load of each library and one unload of the first gives 1 + 1 - 1 - 0 = 1, a library
        // still held.
        return BuildLoads() + ApplyLoads() - (Record().buildUnloads - before.buildUnloads) -
               (Record().applyUnloads - before.applyUnloads);
    }

    CallbackRecorder rec;
    FakeEngineRecord before{};
    TempDir dir;
};

TEST_F(LibRunnableTest, CompleteEngineIsRunnableAndLeftUnloaded) {
    const std::string folder = FakeEngineFolders::Complete();
    EXPECT_EQ(Check(LibPath(folder)), 1);
    // A successful check logs its start line and nothing after it.
    EXPECT_EQ(Logged(), (Lines{{LOG_INFO, StartLine(U8(LibPath(folder)))}}));
    EXPECT_EQ(BuildLoads(), 1);
    EXPECT_EQ(ApplyLoads(), 1);
    EXPECT_EQ(StillLoaded(), 0);
    EXPECT_STREQ(Record().unloads, "ba");
    EXPECT_STREQ(Record().calls, "");  // the check calls nothing

    // Another call loads them again; the folder may be given with '/' and a trailing separator.
    EXPECT_EQ(Check(W(folder + "/")), 1);
    // The counts run on from the first call, so 2 means one more load of each library.
    EXPECT_EQ(BuildLoads(), 2);
    EXPECT_EQ(ApplyLoads(), 2);
    EXPECT_EQ(StillLoaded(), 0);
}

TEST_F(LibRunnableTest, FolderMustBeGivenAndExist) {
    test::WriteFile(dir / "file", "not a folder");
    const std::string file = U8(LibPath((dir / "file").string()));
    const std::string missing = U8(LibPath((dir / "missing").string()));
    const std::string tooLong(300, 'x');  // relative: longer still once made absolute
    // The flag is needed because a WString cannot stand for a null pointer.
    const struct {
        bool null;
        WString folder;
        std::string line;
    } cases[] = {
        {true, NOL_TEXT(""), "Lib path is invalid."},
        {false, NOL_TEXT(""), "Lib path is invalid."},
        {false, W(tooLong), "Lib path [" + tooLong + "] is invalid."},
        {false, W(file), "bad parameters! input lib folder (" + file + ") NOT exist"},
        {false, W(missing), "bad parameters! input lib folder (" + missing + ") NOT exist"},
    };
    for (const auto &c : cases) {
        rec.events.clear();
        const NolChar *folder = c.null ? nullptr : c.folder.c_str();
        EXPECT_EQ(NolIsLibRunnable(folder, &CallbackRecorder::Callback, &rec), 0) << c.line;
        // These folders are refused before the start line, so the error is the single line logged.
        EXPECT_EQ(Logged(), (Lines{{LOG_ERROR, c.line}}));
    }
    EXPECT_EQ(BuildLoads(), 0);
}

// The load counts show the order of the steps: the build library is loaded and its symbols are
// looked up before the apply library is touched. A missing build symbol therefore gives 1 and 0, a
// missing apply symbol 1 and 1.
TEST_F(LibRunnableTest, EachMissingPieceIsReportedAndNothingStaysLoaded) {
    const struct {
        std::string folder;
        std::string line;
        int32_t buildLoads, applyLoads;
    } cases[] = {
        {FakeEngineFolders::WithoutGetWarning(),
         "fail to locate all necessary symbols in the RtPatch build library", 1, 0},
        {FakeEngineFolders::WithoutApply32W(),
         "fail to locate all necessary symbols in the RtPatch apply library", 1, 1},
        {FakeEngineFolders::ApplyOnly(), "fail to load the RtPatch build library: 126", 0, 0},
        {FakeEngineFolders::BuildOnly(), "fail to load the RtPatch apply library: 126", 1, 0},
    };
    for (const auto &c : cases) {
        // Takes a new snapshot, so the counts apply to this case alone. The recorder has to be
        // cleared separately.
        SetUp();
        rec.events.clear();
        const WString folder = LibPath(c.folder);
        EXPECT_EQ(Check(folder), 0) << c.folder;
        EXPECT_EQ(Logged(), (Lines{{LOG_INFO, StartLine(U8(folder))}, {LOG_ERROR, c.line}}));
        EXPECT_EQ(BuildLoads(), c.buildLoads) << c.folder;
        EXPECT_EQ(ApplyLoads(), c.applyLoads) << c.folder;
        EXPECT_EQ(StillLoaded(), 0) << c.folder;
    }
}

TEST_F(LibRunnableTest, NullCallbackGivesTheSameResults) {
    EXPECT_EQ(NolIsLibRunnable(LibPath(FakeEngineFolders::Complete()).c_str(), nullptr, nullptr),
              1);
    EXPECT_EQ(
        NolIsLibRunnable(LibPath(FakeEngineFolders::WithoutGetWarning()).c_str(), nullptr, nullptr),
        0);
    EXPECT_EQ(NolIsLibRunnable(nullptr, nullptr, nullptr), 0);
    // Covers all three calls above, including the one that fails after loading the build library.
    EXPECT_EQ(StillLoaded(), 0);
}

}  // namespace
}  // namespace nol::test
