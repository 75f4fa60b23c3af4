// Building a difference file through the engine doubles: the calls and their arguments, progress
// and cancellation, the close retry, the output check, the engine's messages and every code.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "util/log.h"

namespace nol::test {
namespace {

// The tests script the doubles, run a build and then compare what is left behind: the result code,
// the string of recorded calls and the log lines after the code-page line.
class BuildTest : public AdapterTest {
  protected:
    // Two old files and one new one, so that swapped counts or lists would show up. The arrays of
    // pointers live only until this call returns.
    bool Build(bool optionA = false, bool optionB = false) {
        const NolChar *oldPaths[] = {oldPath.c_str(), oldPath2.c_str()};
        const NolChar *newPaths[] = {newPath.c_str()};
        return adapter.buildDiffFile(2, oldPaths, 1, newPaths, diffPath.c_str(), optionA, optionB,
                                     NOL_TEXT("a.ptn;b.ptn"));
    }
    std::string DiffText() const { return U8(diffPath); }
    // The lines after the code-page line that opens the engine calls.
    LoggedLines AfterCodePage() const {
        LoggedLines lines = Logged();
        const LoggedLine opening{LOG_INFO, "Code page before calling RTPatch APIs: ANSI"};
        const auto it = std::find(lines.begin(), lines.end(), opening);
        // A missing code-page line gives an empty list, which then fails the caller's comparison
        // instead of comparing the wrong lines.
        return it == lines.end() ? LoggedLines{} : LoggedLines(it + 1, lines.end());
    }

    const WString oldPath = NOL_TEXT("C:\\t\\~ro_old.ptn");
    const WString oldPath2 = NOL_TEXT("C:\\t\\~ro_more.ptn");
    const WString newPath = NOL_TEXT("C:\\t\\~rn_new.ptn");
    const WString diffPath = Path("update.dif");
    RtPatchAdapter adapter{&CallbackRecorder::Callback, &rec, EngineFolder().c_str()};
};

// The whole log after the code-page line when the engine fails without warnings or error text: its
// numeric code is not logged, only mapped to errorCode().
const LoggedLines kClosingLine = {{LOG_ERROR, "Failed to finish RtPatch build process."}};

TEST_F(BuildTest, CallsTheEngineInOrderWithItsArguments) {
    ASSERT_TRUE(Build());
    EXPECT_EQ(adapter.errorCode(), ERR_SUCCESS);
    const FakeEngineRecord &r = Record();
    // One letter for each engine call, in order: O opens the channel, H writes the header, C
    // compares the files, X closes; V and F are the two calls between open and header. Failure
    // tests add W for asking for a warning and E for the error text.
    EXPECT_STREQ(r.calls, "OVFHCX");
    EXPECT_EQ(r.patchVersion, 500);
    // 7 is the channel number from the open call; the header, the compare and the close must carry
    // the same one.
    EXPECT_EQ(r.formatChannel, 7);
    EXPECT_EQ(r.formatValue, 0);
    EXPECT_EQ(r.headerChannel, 7);
    EXPECT_EQ(Text(r.headerPath), DiffText());
    EXPECT_EQ(r.headerFlags, 0x20064u);
    EXPECT_EQ(r.headerValue8, 8u);
    EXPECT_EQ(r.headerValue0, 0u);
    EXPECT_TRUE(r.headerPointersNull);
    EXPECT_EQ(r.compareChannel, 7);
    EXPECT_EQ(Text(r.comparePath), DiffText());
    EXPECT_EQ(Text(r.entryName), "a.ptn;b.ptn");
    EXPECT_TRUE(r.compareFixedArgumentsAsExpected);
    EXPECT_TRUE(r.progressFunctionGiven);
    EXPECT_EQ(r.systemsSize, 32u);
    EXPECT_EQ(r.systemsAlignment, 0u);
    EXPECT_EQ(r.oldCount, 2u);
    EXPECT_EQ(Text(r.oldPaths[0]), "C:\\t\\~ro_old.ptn");
    EXPECT_EQ(Text(r.oldPaths[1]), "C:\\t\\~ro_more.ptn");
    EXPECT_EQ(r.newCount, 1u);
    EXPECT_EQ(Text(r.newPaths[0]), "C:\\t\\~rn_new.ptn");
    EXPECT_EQ(r.closeChannels[0], 7);
    EXPECT_EQ(
        Logged(),
        (LoggedLines{
            {LOG_INFO, " All entry points in rtpatch build dll were located. Now build patch."},
            {LOG_INFO, "Code page before calling RTPatch APIs: ANSI"},
            {LOG_INFO, "Successfully finish RtPatch build process"},
        }));
    // Nothing points into the freed path lists afterwards.
    EXPECT_EQ(EngineState().systems.oldPaths, nullptr);
    EXPECT_EQ(EngineState().systems.newPaths, nullptr);
}

TEST_F(BuildTest, SwitchesFormTheOptionsWord) {
    // optionA contributes 0x200 and optionB contributes 5, independently of each other: both
    // together give 0x200 | 5 = 0x205, neither gives 0.
    const struct {
        bool optionA, optionB;
        uint32_t options;
    } cases[] = {{false, false, 0}, {false, true, 5}, {true, false, 0x200}, {true, true, 0x205}};
    for (const auto &c : cases) {
        ResetFakeEngine();
        ASSERT_TRUE(Build(c.optionA, c.optionB));
        EXPECT_EQ(Record().options, c.options);
    }
}

TEST_F(BuildTest, PathWithoutExtensionIsWrittenAndCheckedWithADot) {
    const WString bare = Path("update");
    const NolChar *oldPaths[] = {oldPath.c_str()};
    const NolChar *newPaths[] = {newPath.c_str()};
    ASSERT_TRUE(adapter.buildDiffFile(1, oldPaths, 1, newPaths, bare.c_str(), false, false,
                                      NOL_TEXT("a.ptn")));
    EXPECT_EQ(Text(Record().headerPath), U8(bare) + ".");
    EXPECT_EQ(Text(Record().comparePath), U8(bare) + ".");
    // "update." and "update" name one file, as on Windows.
    EXPECT_TRUE(std::filesystem::exists(dir / "update"));
    EXPECT_EQ(
        AfterCodePage(),
        (LoggedLines{
            {LOG_INFO, "There is no extension name for difference file, append [.] to it as [" +
                           U8(bare) + ".] for RtPatch"},
            {LOG_INFO, "Successfully finish RtPatch build process"}}));
}

TEST_F(BuildTest, OutputOfAnEarlierBuildAtTheDottedPathDoesNotPass) {
    WriteFile(dir / "update", "from an earlier build");  // what "update." names
    // -1 makes the double write no file, so the old one would be the only thing the output check
    // could find. The build fails only if that file is removed under its dotted name first.
    Script().outputBytes = -1;
    const WString bare = Path("update");
    const NolChar *oldPaths[] = {oldPath.c_str()};
    const NolChar *newPaths[] = {newPath.c_str()};
    EXPECT_FALSE(adapter.buildDiffFile(1, oldPaths, 1, newPaths, bare.c_str(), false, false,
                                       NOL_TEXT("a.ptn")));
    EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
    EXPECT_TRUE(Logs("Either " + U8(bare) + ". is not generated or the file size is zero"));
}

TEST_F(BuildTest, MissingOrEmptyOutputFails) {
    for (const int32_t bytes : {-1, 0}) {
        ResetFakeEngine();
        rec.events.clear();
        // A file from before is deleted first, so it cannot pass for the output.
        WriteFile(dir / "update.dif", "from an earlier build");
        Script().outputBytes = bytes;
        EXPECT_FALSE(Build());
        EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
        // With -1 neither the old file nor a new one exists; with 0 the engine's empty file is
        // there, and the adapter leaves it in place although the build failed.
        EXPECT_EQ(std::filesystem::exists(dir / "update.dif"), bytes == 0);
        EXPECT_EQ(Logged().back(),
                  (LoggedLine{LOG_ERROR, "Failed to finish RtPatch build process."}));
        EXPECT_TRUE(Logs("Either " + DiffText() + " is not generated or the file size is zero"));
        // The engine itself reported no error, so neither warnings nor error text are asked for;
        // the check of the output alone turns the build into a failure.
        EXPECT_STREQ(Record().calls, "OVFHCX");
    }
}

TEST_F(BuildTest, FailedCallsReportTheEngineAndMapTheirCode) {
    // This mapping is separate from the one for applying: 3 means ERR_DISK_ACCESS here but
    // ERR_GENERIC there, 15 means ERR_DISK_ACCESS instead of ERR_SOURCE_NOT_EXIST, and -3 counts
    // as a cancel by the user only here.
    const struct {
        int32_t code;
        int32_t resultCode;
    } codes[] = {
        {-3, ERR_USER_CANCEL}, {3, ERR_DISK_ACCESS},  {15, ERR_DISK_ACCESS},
        {16, ERR_DISK_ACCESS}, {35, ERR_DISK_ACCESS}, {19, ERR_OUT_OF_MEMORY},
        {1, ERR_GENERIC},      {-2, ERR_GENERIC},     {-7, ERR_GENERIC},
    };
    for (const bool header : {true, false}) {
        for (const auto &c : codes) {
            ResetFakeEngine();
            rec.events.clear();
            (header ? Script().writeHeader : Script().compare).result = c.code;
            EXPECT_FALSE(Build()) << c.code;
            EXPECT_EQ(adapter.errorCode(), c.resultCode)
                << (header ? "header " : "compare ") << c.code;
            // Warnings drained (none here), the error text asked for, the channel closed.
            EXPECT_STREQ(Record().calls, header ? "OVFHWEX" : "OVFHCWEX");
            EXPECT_EQ(AfterCodePage(), kClosingLine);
        }
    }
}

TEST_F(BuildTest, EngineWarningsAndErrorTextPrecedeTheClosingLine) {
    SetFakeText(Script().warnings[0], "first warning");
    // A decomposed letter is precombined for the ANSI code page.
    SetFakeText(Script().warnings[1], "zweite Warnung: Ne\u0301e");
    Script().warningCount = 2;
    SetFakeText(Script().errorString, "disk full");
    Script().hasErrorString = 1;
    Script().compare.result = 35;
    EXPECT_FALSE(Build());
    EXPECT_EQ(adapter.errorCode(), ERR_DISK_ACCESS);
    // Two warnings take three W calls: the third finds nothing left and ends the loop. The error
    // text is fetched next and the channel closed last.
    EXPECT_STREQ(Record().calls, "OVFHCWWWEX");
    EXPECT_EQ(Record().warningRecordSize, 16u);
    const LoggedLines lines = Logged();
    // Without at least four lines, end() - 4 would point before the start of the vector.
    ASSERT_GE(lines.size(), 4u);
    // The letter e followed by U+0301 arrives as the single byte E9. That byte and the next "e"
    // are separate literals because a hex escape takes in all hex digits after it, so \xe9e would
    // be read as one number.
    EXPECT_EQ(LoggedLines(lines.end() - 4, lines.end()),
              (LoggedLines{{LOG_WARNING, "first warning"},
                           {LOG_WARNING,
                            "zweite Warnung: N\xe9"
                            "e"},
                           {LOG_ERROR, "disk full"},
                           {LOG_ERROR, "Failed to finish RtPatch build process."}}));
}

TEST_F(BuildTest, EmptyErrorTextIsNotReported) {
    Script().hasErrorString = 1;  // the text stays empty
    Script().writeHeader.result = 3;
    EXPECT_FALSE(Build());
    EXPECT_EQ(AfterCodePage(), kClosingLine);
}

TEST_F(BuildTest, ChannelThatDoesNotOpenIsNotClosed) {
    Script().open.result = -1;
    EXPECT_FALSE(Build());
    EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
    // Without a channel there is nothing to ask for warnings or to close, so the sequence stops
    // after the open.
    EXPECT_STREQ(Record().calls, "O");
    EXPECT_EQ(AfterCodePage(),
              (LoggedLines{{LOG_ERROR, "Error opening Build Channel"},
                           {LOG_ERROR, "Failed to finish RtPatch build process."}}));
}

// Each case with a -2 waits one second before the second close.
TEST_F(BuildTest, CloseIsRetriedOnceAfterASecond) {
    // The results are handed out in order, one for each close. Only -2 leads to a second try: -2
    // then 0 ends in success, -2 twice turns a finished build into a failure, and 5 is accepted at
    // once.
    const struct {
        std::vector<int32_t> closeResults;
        bool built;
        LoggedLines lines;
    } cases[] = {
        {{-2, 0},
         true,
         {{LOG_ERROR, "Error close build channel[-2]. Wait a second and try again."},
          {LOG_INFO, "Close build channel succeed!"},
          {LOG_INFO, "Successfully finish RtPatch build process"}}},
        {{-2, -2},
         false,
         {{LOG_ERROR, "Error close build channel[-2]. Wait a second and try again."},
          {LOG_ERROR, "Error close build channel[-2]."},
          {LOG_ERROR, "Failed to finish RtPatch build process."}}},
        // Any other answer counts as closed.
        {{5}, true, {{LOG_INFO, "Successfully finish RtPatch build process"}}},
    };
    for (const auto &c : cases) {
        ResetFakeEngine();
        rec.events.clear();
        for (size_t i = 0; i < c.closeResults.size(); ++i) {
            Script().closeResults[i] = c.closeResults[i];
        }
        Script().closeResultCount = static_cast<int32_t>(c.closeResults.size());
        EXPECT_EQ(Build(), c.built);
        if (!c.built) {
            EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
        }
        // The counts 2, 2 and 1 rule out a third attempt after a repeated -2 and a second close
        // after 5.
        EXPECT_EQ(Record().closeCount, static_cast<int32_t>(c.closeResults.size()));
        EXPECT_EQ(AfterCodePage(), c.lines);
    }
}

TEST_F(BuildTest, FileApiModeLeftBehindIsPutBack) {
    // The header and the compare are guarded one by one: the expected line names the call that
    // changed the mode, so the check has to follow directly after each of them. Where the mode
    // left behind equals the one before, nothing is logged.
    const struct {
        bool header;
        bool ansiBefore;
        int32_t leftBehind;
        const char *changeLine;
    } cases[] = {
        {true, true, kFakeLeaveOem,
         "Code page changed to OEM after calling RTPatchBuildWriteHeader(). Change it to ANSI."},
        {true, false, kFakeLeaveAnsi,
         "Code page changed to ANSI after calling RTPatchBuildWriteHeader(). Change it to OEM."},
        {false, true, kFakeLeaveOem,
         "Code page changed to OEM after calling RTPatchBuildCompareFiles(). Change it to ANSI."},
        {false, false, kFakeLeaveAnsi,
         "Code page changed to ANSI after calling RTPatchBuildCompareFiles(). Change it to OEM."},
        {true, true, kFakeLeaveAnsi, nullptr},
        {false, false, kFakeLeaveOem, nullptr},
    };
    for (const auto &c : cases) {
        ResetFakeEngine();
        rec.events.clear();
        (c.header ? Script().writeHeader : Script().compare).mode = c.leftBehind;
        c.ansiBefore ? platform::SetFileApisToAnsi() : platform::SetFileApisToOem();
        EXPECT_TRUE(Build());
        EXPECT_EQ(platform::AreFileApisAnsi(), c.ansiBefore);
        EXPECT_TRUE(Logs(c.ansiBefore ? "Code page before calling RTPatch APIs: ANSI"
                                      : "Code page before calling RTPatch APIs: OEM"));
        if (c.changeLine != nullptr) {
            EXPECT_TRUE(Logs(c.changeLine)) << c.changeLine;
        } else {
            EXPECT_FALSE(LogsCodePageChange());
        }
    }
}

TEST_F(BuildTest, ExceptionOrFaultInsideTheEngineIsCaught) {
    enum Where { kOpen, kHeader, kCompare };
    const struct {
        Where where;
        const char *calls;  // the close after the failure only once a channel is open
    } places[] = {{kOpen, "O"}, {kHeader, "OVFHX"}, {kCompare, "OVFHCX"}};
    for (const auto &place : places) {
        for (const int32_t failure : {kFakeThrow, kFakeAccessFault}) {
            ResetFakeEngine();
            rec.events.clear();
            FakeCall &call = place.where == kOpen     ? Script().open
                             : place.where == kHeader ? Script().writeHeader
                                                      : Script().compare;
            // 7 is the channel an open would normally give; 0 is success for the others. The
            // engine switches to OEM before failing, so the mode has to be restored on the
            // exception path too.
            call = FakeCall{place.where == kOpen ? 7 : 0, kFakeLeaveOem, failure};
            EXPECT_FALSE(Build());
            EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
            EXPECT_TRUE(platform::AreFileApisAnsi());
            // Unlike a returned error code, an exception leads straight to the close: "OVFHX"
            // here, but "OVFHWEX" for a header that returns a failure.
            EXPECT_STREQ(Record().calls, place.calls);
            EXPECT_EQ(AfterCodePage(),
                      (LoggedLines{
                          {LOG_ERROR,
                           "Exception caught when calling rtpatch build function. Build failed."},
                          {LOG_ERROR, "Failed to finish RtPatch build process."}}));
        }
    }
    ResetFakeEngine();
    EXPECT_TRUE(Build());
}

class BuildProgressTest : public BuildTest {
  protected:
    void SetUp() override {
        BuildTest::SetUp();
        // Both "last percentage" values are process-wide; start from ones no case produces.
        EngineState().lastBuildPercent = -1;
        // Reporting -9 through a callback that ignores it overwrites the remembered percentage.
        // Otherwise a test starting with the value the previous one ended on would find its first
        // report suppressed as a repeat.
        ReportProgress([](uint32_t, int32_t, const char *, void *) { return 0; }, nullptr, -9);
    }
    void SendProgress(const std::vector<uint32_t> &values) {
        for (size_t i = 0; i < values.size(); ++i) Script().progress[i] = values[i];
        Script().progressCount = static_cast<int32_t>(values.size());
    }
};

TEST_F(BuildProgressTest, EngineProgressBecomesTheUpperHalfOfTheBuild) {
    // 32768 (complete) gives 100, which the entry point reports at the very end; a value past
    // 32768 is taken as 32768 instead of giving more than 100.
    SendProgress({0, 0, 1, 16384, 32767, 32768, 40000, 0xFFFFFFFFu});
    // A value v up to 32768 becomes 50 + v * 50 / 32768, rounded down: 0 and 1 give 50, 16384
    // gives 75, 32767 gives 99. A percentage equal to the last one is not sent again, so 0, 0, 1
    // produce a single report.
    ASSERT_TRUE(Build());
    EXPECT_EQ(ProgressReports(), (std::vector<int32_t>{50, 75, 99}));
    EXPECT_EQ(EngineState().lastBuildPercent, 99);
}

TEST_F(BuildProgressTest, HostAnsweringOneCancelsTheBuild) {
    // The comparison yields a bool, so the host answers 1 at exactly 75 and 0 to everything else,
    // log lines included.
    rec.answer = [](const CallbackEvent &e) { return e.cmd == CMD_PROGRESS && e.arg == 75; };
    SendProgress({0, 16384, 32767});
    EXPECT_FALSE(Build());
    EXPECT_EQ(adapter.errorCode(), ERR_USER_CANCEL);
    // The third value is never sent: the answer 1 to the second stops the engine's compare, which
    // then takes the normal failure route with warnings, error text and close.
    EXPECT_EQ(Record().progressSent, 2);
    EXPECT_EQ(Record().progressAnswers[0], 0);
    EXPECT_EQ(Record().progressAnswers[1], 1);
    EXPECT_STREQ(Record().calls, "OVFHCWEX");
    EXPECT_EQ(AfterCodePage(),
              (LoggedLines{{LOG_INFO, "return 1 in progress at (75)"},
                           {LOG_ERROR, "user canceled during RtPatch diff file building (75)"},
                           {LOG_ERROR, "Failed to finish RtPatch build process."}}));
}

TEST_F(BuildProgressTest, ProgressGoesToTheAdapterConstructedLast) {
    CallbackRecorder later;
    // Progress goes to a process-wide target that the constructor sets, so the build on the older
    // adapter reports to later. The recorder is declared first and thus outlives the adapter that
    // holds its address.
    const RtPatchAdapter constructedLater(&CallbackRecorder::Callback, &later,
                                          EngineFolder().c_str());
    SendProgress({16384});
    ASSERT_TRUE(Build());
    EXPECT_TRUE(ProgressReports().empty());
    ASSERT_EQ(later.events.size(), 1u);
    EXPECT_EQ(later.events[0].cmd, static_cast<uint32_t>(CMD_PROGRESS));
    EXPECT_EQ(later.events[0].arg, 75);
}

TEST_F(BuildTest, FileListThatCannotBeHandedOnIsRefusedAndTheChannelClosed) {
    const WString tooLong = NOL_TEXT("C:\\") + WString(258, NOL_TEXT('o'));  // 261 characters
    const NolChar *fine[] = {oldPath.c_str()};
    // The bad path comes second, so the message has to name index 1, counted from zero, and the
    // check must go past the first entry.
    const NolChar *longOld[] = {oldPath.c_str(), tooLong.c_str()};
    const struct {
        int32_t oldCount;
        const NolChar *const *oldPaths;
        int32_t newCount;
        const NolChar *const *newPaths;
        const char *line;
    } cases[] = {
        {2, longOld, 1, fine, "The path of old file[1] is too long for RtPatch."},
        {1, fine, 2, longOld, "The path of new file[1] is too long for RtPatch."},
        {-1, fine, 1, fine, "Invalid file list for RtPatch build."},
        {1, nullptr, 1, fine, "Invalid file list for RtPatch build."},
    };
    for (const auto &c : cases) {
        ResetFakeEngine();
        rec.events.clear();
        EXPECT_FALSE(adapter.buildDiffFile(c.oldCount, c.oldPaths, c.newCount, c.newPaths,
                                           diffPath.c_str(), false, false, NOL_TEXT("a.ptn")));
        EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
        // The lists are checked after the header is written and before the compare. The refusal
        // comes from the adapter, so the engine is not asked for warnings or error text, but the
        // open channel is still closed.
        EXPECT_STREQ(Record().calls, "OVFHX");
        EXPECT_EQ(AfterCodePage(),
                  (LoggedLines{{LOG_ERROR, c.line},
                               {LOG_ERROR, "Failed to finish RtPatch build process."}}));
    }
}

}  // namespace
}  // namespace nol::test
