// Loading the engine's libraries: the library folder, one load per adapter, libraries that do
// not load or lack an entry point, and the difference path handed to the engine.
#include <filesystem>
#include <string>
#include <vector>

#include "adapter_fixture.h"

namespace nol::test {
namespace {

using LoadTest = AdapterTest;

// The constructor normalises the folder, so the rows need neither an engine call nor an existing
// folder. A separator is added unless one is already at the end, and an empty folder gets none.
TEST_F(LoadTest, LibraryFolderIsCopiedWithBackslashesAndOneTrailingBackslash) {
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {"C:/rt/lib", "C:\\rt\\lib\\"},
        {"C:\\rt\\lib\\", "C:\\rt\\lib\\"},
        {"C:/rt/lib/", "C:\\rt\\lib\\"},
        {"lib", "lib\\"},
        {"", ""},
        // Only 260 characters are kept; the separator still fits behind them.
        {std::string(300, 'x'), std::string(260, 'x') + "\\"},
    };
    for (const auto &c : cases) {
        const RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec, W(c.given).c_str());
        EXPECT_EQ(Text(adapter.libFolder()), c.stored) << c.given;
        EXPECT_EQ(adapter.errorCode(), ERR_SUCCESS);
    }
    // Null is stored like an empty folder. A lone backslash would turn a bare library name into a
    // path in the root of the current drive.
    RtPatchAdapter nullFolder(&CallbackRecorder::Callback, &rec, nullptr);
    EXPECT_EQ(Text(nullFolder.libFolder()), "");
}

// The folder goes in as the build names it, not through LibPath as EngineFolder() does, so the
// adapter's own conversion has to make it loadable.
TEST_F(LoadTest, FolderWithForwardSlashesLoadsTheEngine) {
    RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec,
                           W(FakeEngineFolders::Complete()).c_str());
    std::vector<String> names;
    // update.dif need not exist: the double never opens it and sends the scripted "a.ptn;b.ptn",
    // which is split at ';' into two names.
    EXPECT_TRUE(adapter.getFilenameFromDiffEntry(Path("update.dif").c_str(), &names));
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(LoadTest, OneAdapterLoadsEachLibraryOnceAndFreesItOnce) {
    // This must be a copy, not a reference: the load counts survive ResetFakeEngine() and add up
    // over the tests of a process, so the checks below compare differences.
    const FakeEngineRecord before = Record();
    {
        // The inner scope makes the adapter's destructor run before the unload counts are read.
        RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec, EngineFolder().c_str());
        std::vector<String> names;
        ASSERT_TRUE(adapter.getFilenameFromDiffEntry(Path("update.dif").c_str(), &names));
        ASSERT_TRUE(adapter.applyDiffFile(Path("update.dif").c_str(), Path("").c_str()));
        EXPECT_EQ(Record().applyLoads - before.applyLoads, 1);
        EXPECT_EQ(Record().applyUnloads - before.applyUnloads, 0);
        EXPECT_EQ(Record().buildLoads - before.buildLoads, 0);

        const WString old = Path("old.ptn"), neu = Path("new.ptn");
        const NolChar *oldPaths[] = {old.c_str()};
        const NolChar *newPaths[] = {neu.c_str()};
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(adapter.buildDiffFile(1, oldPaths, 1, newPaths, Path("d.dif").c_str(),
                                              false, false, NOL_TEXT("old.ptn")));
        }
        EXPECT_EQ(Record().buildLoads - before.buildLoads, 1);
        EXPECT_EQ(Record().buildUnloads - before.buildUnloads, 0);
    }
    EXPECT_EQ(Record().applyUnloads - before.applyUnloads, 1);
    EXPECT_EQ(Record().buildUnloads - before.buildUnloads, 1);
    // SetUp() zeroed this string, so it holds this test's unloads alone: the build library goes
    // first although the apply library was loaded first.
    EXPECT_STREQ(Record().unloads, "ba");
}

// The line carries the system's reason (126: no such module), as NolIsLibRunnable's does; the
// adapter's own code stays as it was.
TEST_F(LoadTest, LibraryThatDoesNotLoadReportsTheSystemsReasonAndKeepsTheCode) {
    RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec,
                           LibPath(FakeEngineFolders::ApplyOnly()).c_str());
    Script().apply.result = 36;
    ASSERT_FALSE(adapter.applyDiffFile(Path("update.dif").c_str(), Path("").c_str()));
    ASSERT_EQ(adapter.errorCode(), ERR_SOURCE_MISMATCH);

    rec.events.clear();
    const WString old = Path("old.ptn"), neu = Path("new.ptn");
    const NolChar *oldPaths[] = {old.c_str()};
    const NolChar *newPaths[] = {neu.c_str()};
    EXPECT_FALSE(adapter.buildDiffFile(1, oldPaths, 1, newPaths, Path("d.dif").c_str(), false,
                                       false, NOL_TEXT("old.ptn")));
    EXPECT_EQ(Logged(), (LoggedLines{{LOG_ERROR, "fail to load the RtPatch build library: 126"}}));
    EXPECT_EQ(adapter.errorCode(), ERR_SOURCE_MISMATCH);

    RtPatchAdapter fresh(&CallbackRecorder::Callback, &rec,
                         LibPath(FakeEngineFolders::BuildOnly()).c_str());
    rec.events.clear();
    std::vector<String> names;
    EXPECT_FALSE(fresh.getFilenameFromDiffEntry(Path("update.dif").c_str(), &names));
    EXPECT_FALSE(fresh.applyDiffFile(Path("update.dif").c_str(), Path("").c_str()));
    EXPECT_EQ(Logged(), (LoggedLines{{LOG_ERROR, "fail to load the RtPatch apply library: 126"},
                                     {LOG_ERROR, "fail to load the RtPatch apply library: 126"}}));
    EXPECT_EQ(fresh.errorCode(), ERR_SUCCESS);
}

// Here the library loads but its entry points are incomplete. Unlike a failed load, this sets
// ERR_GENERIC and logs the build's closing line as well.
TEST_F(LoadTest, BuildLibraryWithoutAnEntryPointCallsNothing) {
    RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec,
                           LibPath(FakeEngineFolders::WithoutGetWarning()).c_str());
    const WString old = Path("old.ptn"), neu = Path("new.ptn");
    const NolChar *oldPaths[] = {old.c_str()};
    const NolChar *newPaths[] = {neu.c_str()};
    EXPECT_FALSE(adapter.buildDiffFile(1, oldPaths, 1, newPaths, Path("d.dif").c_str(), false,
                                       false, NOL_TEXT("old.ptn")));
    EXPECT_EQ(Logged(),
              (LoggedLines{
                  {LOG_ERROR, "fail to locate all necessary symbols in the RtPatch build library"},
                  {LOG_ERROR, "Failed to finish RtPatch build process."}}));
    EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
    // This double does export RTPatchBuildOpen, which would have left an 'O'; the missing symbol
    // is noticed before the first call into the library.
    EXPECT_STREQ(Record().calls, "");
}

// A missing apply entry point fails the call without touching the error code, in contrast to the
// build side, and each call reports it again.
TEST_F(LoadTest, ApplyLibraryWithoutApply32WKeepsTheCode) {
    RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec,
                           LibPath(FakeEngineFolders::WithoutApply32W()).c_str());
    std::vector<String> names;
    EXPECT_FALSE(adapter.getFilenameFromDiffEntry(Path("update.dif").c_str(), &names));
    EXPECT_FALSE(adapter.applyDiffFile(Path("update.dif").c_str(), Path("").c_str()));
    EXPECT_EQ(Logged(), (LoggedLines{{LOG_ERROR, "Merge: can't find RTPatchApply32W"},
                                     {LOG_ERROR, "Merge: can't find RTPatchApply32W"}}));
    EXPECT_EQ(adapter.errorCode(), ERR_SUCCESS);
}

// The library path is formed in room for 264 characters: a folder whose file names do not fit
// behind it is refused, where an unchecked join would load a library from it.
TEST_F(LoadTest, LibraryFolderTooLongForTheLibraryPathIsRefused) {
    // "/." steps keep naming the doubles' folder while making its text longer.
    auto padded = [](size_t storedChars) {
        std::string folder = FakeEngineFolders::Complete();
        const size_t body = storedChars - 1;  // before the trailing separator
        while (folder.size() + 2 <= body) folder += "/.";
        if (folder.size() < body) folder += "/";
        return folder + "/";
    };
    const struct {
        size_t storedChars;  // the normalised folder, trailing '\' included
        bool buildLoads;
        bool applyLoads;
    } cases[] = {
        {251, true, true},    // 251 + "patchw64.dll" = 263 characters
        {252, true, false},   // 252 + "pbld64.dll" = 262
        {253, true, false},   // 263
        {254, false, false},  // 264: no room for the NUL
    };
    for (const auto &c : cases) {
        ResetFakeEngine();
        rec.events.clear();
        RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec, W(padded(c.storedChars)).c_str());
        ASSERT_EQ(Text(adapter.libFolder()).size(), c.storedChars);
        const WString old = Path("old.ptn"), neu = Path("new.ptn");
        const NolChar *oldPaths[] = {old.c_str()};
        const NolChar *newPaths[] = {neu.c_str()};
        EXPECT_EQ(adapter.buildDiffFile(1, oldPaths, 1, newPaths, Path("d.dif").c_str(), false,
                                        false, NOL_TEXT("old.ptn")),
                  c.buildLoads)
            << c.storedChars;
        // 206: the path would not fit its room.
        EXPECT_EQ(Logs("fail to load the RtPatch build library: 206"), !c.buildLoads);
        std::vector<String> names;
        EXPECT_EQ(adapter.getFilenameFromDiffEntry(Path("update.dif").c_str(), &names),
                  c.applyLoads)
            << c.storedChars;
        EXPECT_EQ(Logs("fail to load the RtPatch apply library: 206"), !c.applyLoads);
    }
}

// The adapter keeps 260 characters of the folder it is given. A folder of exactly 260 is kept
// whole; one of 261 is cut, and the cut text names a folder that holds the engine (the doubles'
// folder with "/." steps, then one character more): nothing may be loaded from the cut, and
// nothing is, since 260 characters leave no room for a library's name. Both lines say 206.
TEST_F(LoadTest, FoldersOf260And261CharactersAreNeverLoadedFromTheirCut) {
    std::string engine = FakeEngineFolders::Complete();
    while (engine.size() + 2 <= 260) engine += "/.";
    if (engine.size() < 260) engine += "/";
    ASSERT_EQ(engine.size(), 260u);
    for (const std::string &given : {engine, engine + "x"}) {
        SCOPED_TRACE(given.size());
        ResetFakeEngine();
        rec.events.clear();
        RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec, W(given).c_str());
        // The folder as kept, its '\' appended: the first 260 characters of what was given.
        std::string kept = engine;
        for (char &c : kept) c = c == '/' ? '\\' : c;
        if (kept.back() != '\\') kept += '\\';
        EXPECT_EQ(Text(adapter.libFolder()), kept);
        std::vector<String> names;
        EXPECT_FALSE(adapter.getFilenameFromDiffEntry(Path("update.dif").c_str(), &names));
        const WString old = Path("old.ptn"), neu = Path("new.ptn");
        const NolChar *oldPaths[] = {old.c_str()};
        const NolChar *newPaths[] = {neu.c_str()};
        EXPECT_FALSE(adapter.buildDiffFile(1, oldPaths, 1, newPaths, Path("d.dif").c_str(), false,
                                           false, NOL_TEXT("old.ptn")));
        EXPECT_TRUE(Logs("fail to load the RtPatch apply library: 206"));
        EXPECT_TRUE(Logs("fail to load the RtPatch build library: 206"));
        EXPECT_STREQ(Record().calls, "") << "the engine was called";
    }
}

// Only the last path component is searched for an extension; a path without one gets a '.'.
TEST_F(LoadTest, DifferencePathWithoutExtensionGetsADot) {
    // A dot in a folder name does not count as an extension, while a trailing dot does and is not
    // doubled. Forward slashes are kept, unlike in the library folder.
    const struct {
        std::string given;
        std::string used;
        bool noted;
    } cases[] = {
        {"C:\\p\\update.dif", "C:\\p\\update.dif", false},
        {"C:\\p\\update", "C:\\p\\update.", true},
        {"C:\\p.d\\update", "C:\\p.d\\update.", true},
        {"C:/p.d/update", "C:/p.d/update.", true},
        {"update", "update.", true},
        {"C:\\p\\update.", "C:\\p\\update.", false},
    };
    RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec, EngineFolder().c_str());
    for (const auto &c : cases) {
        rec.events.clear();
        // The record has room for two command lines. The reset sets applyCount back to 0, so that
        // index 0 holds this row's call.
        ResetFakeEngine();
        std::vector<String> names;
        ASSERT_TRUE(adapter.getFilenameFromDiffEntry(W(c.given).c_str(), &names)) << c.given;
        EXPECT_EQ(Text(Record().commandLines[0]),
                  " -NoPathSearch -NOALLOWSPLIT -j -i \"" + c.used + "\"");
        const std::string line =
            "There is no extension name for difference file, append [.] to "
            "it as [" +
            c.used + "] for RtPatch";
        EXPECT_EQ(Logs(line), c.noted) << c.given;
        if (c.noted) {
            EXPECT_EQ(Logged().front(), (LoggedLine{LOG_INFO, line}));
        }
    }
}

// A path that does not fit its room is refused rather than cut into the name of another file.
TEST_F(LoadTest, EmptyDifferencePathIsRefused) {
    RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec, EngineFolder().c_str());
    // Null and "" must be refused alike: one line for each of the three operations, and the
    // closing line of the build as the fourth.
    for (const NolChar *path : {static_cast<const NolChar *>(nullptr), NOL_TEXT("")}) {
        rec.events.clear();
        std::vector<String> names;
        EXPECT_FALSE(adapter.getFilenameFromDiffEntry(path, &names));
        EXPECT_FALSE(adapter.applyDiffFile(path, NOL_TEXT("C:\\work")));
        const WString old = Path("old.ptn"), neu = Path("new.ptn");
        const NolChar *oldPaths[] = {old.c_str()};
        const NolChar *newPaths[] = {neu.c_str()};
        EXPECT_FALSE(
            adapter.buildDiffFile(1, oldPaths, 1, newPaths, path, false, false, NOL_TEXT("a")));
        EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
        EXPECT_EQ(Record().applyCount, 0);
        EXPECT_EQ(
            rec.Lines(LOG_ERROR),
            (std::vector<std::string>{
                "The difference file path is empty.", "The difference file path is empty.",
                "The difference file path is empty.", "Failed to finish RtPatch build process."}));
    }
    // The record is not reset between the rounds, so each adds its four letters: the build opens,
    // sets version and format, and closes again without an 'H', so no header was begun.
    EXPECT_STREQ(Record().calls, "OVFXOVFX");  // the channel opened for the build is closed
}

// A path with an extension may have 260 characters; one without may have 254, which the added '.'
// makes 255.
TEST_F(LoadTest, DifferencePathThatDoesNotFitIsRefused) {
    const std::string folder = "C:\\p\\";
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {folder + std::string(260 - folder.size() - 4, 'u') + ".dif", true},  // 260 characters
        {folder + std::string(261 - folder.size() - 4, 'u') + ".dif", false},
        {folder + std::string(254 - folder.size(), 'u'), true},  // 255 with its '.'
        {folder + std::string(255 - folder.size(), 'u'), false},
    };
    RtPatchAdapter adapter(&CallbackRecorder::Callback, &rec, EngineFolder().c_str());
    for (const auto &c : cases) {
        ResetFakeEngine();
        rec.events.clear();
        std::vector<String> names;
        EXPECT_EQ(adapter.getFilenameFromDiffEntry(W(c.path).c_str(), &names), c.accepted)
            << c.path.size();
        EXPECT_EQ(adapter.applyDiffFile(W(c.path).c_str(), NOL_TEXT("C:\\work")), c.accepted);
        EXPECT_EQ(Record().applyCount, c.accepted ? 2 : 0);
        if (!c.accepted) {
            EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
            // The message quotes the path as given, so the last row shows no added '.'.
            EXPECT_TRUE(Logs("The difference file path [" + c.path + "] is too long for RtPatch."));
        }
    }
}

}  // namespace
}  // namespace nol::test
