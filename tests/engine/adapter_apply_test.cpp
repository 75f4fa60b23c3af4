// Listing the old file names of a difference file and applying it through the engine doubles.
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"

namespace nol::test {
namespace {

// One adapter serves all calls within a test, so its error code and the state of the engine
// doubles carry over from one call to the next. Tests that loop over cases rely on this or reset
// the doubles explicitly.
class ApplyTest : public AdapterTest {
  protected:
    bool List(std::vector<String> *names) {
        return adapter.getFilenameFromDiffEntry(NOL_TEXT("C:\\p\\update.dif"), names);
    }
    bool Apply() {
        return adapter.applyDiffFile(NOL_TEXT("C:\\p\\update.dif"),
                                     NOL_TEXT("C:\\work\\scratch\\"));
    }

    // Holds the address of rec, so the recorder has to stay alive as long as the adapter can call
    // back.
    RtPatchAdapter adapter{&CallbackRecorder::Callback, &rec, EngineFolder().c_str()};
};

std::vector<std::string> Texts(const std::vector<String> &names) {
    std::vector<std::string> out;
    for (const String &name : names) out.push_back(U8(name));
    return out;
}

TEST_F(ApplyTest, ListingHandsTheEngineItsCommandLineAndSplitsTheEntryName) {
    // The vector starts with a foreign entry: since exactly two names are expected afterwards,
    // listing has to replace the contents, not append to them.
    std::vector<String> names = {NOL_TEXT("left over")};
    ASSERT_TRUE(List(&names));
    EXPECT_EQ(Texts(names), (std::vector<std::string>{"a.ptn", "b.ptn"}));
    EXPECT_EQ(adapter.errorCode(), ERR_SUCCESS);
    // The command begins with a space of its own, which is why the logged line below shows two
    // spaces after "cmd:". Listing passes no target folder, whereas applying does.
    EXPECT_EQ(Text(Record().commandLines[0]),
              " -NoPathSearch -NOALLOWSPLIT -j -i \"C:\\p\\update.dif\"");
    EXPECT_EQ(Record().applyWait, 0);
    EXPECT_EQ(Logged(), (LoggedLines{
                            {LOG_INFO,
                             "RTPatchApply32W: cmd:  -NoPathSearch -NOALLOWSPLIT -j -i "
                             "\"C:\\p\\update.dif\""},
                            {LOG_INFO, "Code page before calling RTPatch APIs: ANSI"},
                            {LOG_INFO, "RTPatch returns (0)"},
                            {LOG_INFO, "getFilenameFromDiffEntry succeeded!"},
                        }));
}

TEST_F(ApplyTest, MessageFunctionsAnswerTheEngine) {
    std::vector<String> names;
    ASSERT_TRUE(List(&names));
    EXPECT_TRUE(Record().messageFunctionGiven);
    EXPECT_STREQ(Record().answer12, "ANSI");
    EXPECT_TRUE(Record().answer13Null);
    EXPECT_STREQ(Record().answer3, "");

    // The apply run's message 7 names the file it wrote: it is not kept as an entry name.
    std::memset(&Record().answer12, 0, sizeof Record().answer12);
    // answer12 was zeroed just before, so the "ANSI" checked next must have been written during
    // this run.
    ASSERT_TRUE(Apply());
    EXPECT_STREQ(Record().answer12, "ANSI");
    EXPECT_TRUE(Record().answer13Null);
    EXPECT_STREQ(Record().answer3, "");
    // The listing's text is still there unsplit, semicolon included: splitting does not cut up the
    // stored text, and the apply run did not overwrite it.
    EXPECT_STREQ(EngineState().entryNameText, "a.ptn;b.ptn");
}

TEST_F(ApplyTest, EntryNameBecomesTheOldFileNames) {
    // A semicolon ends a name, and text after the last one counts only if it is not empty. So
    // "a.ptn;b.ptn;" gives two names, "a.ptn;;b.ptn" keeps an empty one in the middle, ";" gives a
    // single empty name and "" gives none. Forward slashes come out as backslashes.
    const struct {
        std::string entryName;  // as message 7 delivers it, ANSI
        std::vector<std::string> names;
    } cases[] = {
        {"a.ptn;b.ptn", {"a.ptn", "b.ptn"}},
        {"a.ptn;b.ptn;", {"a.ptn", "b.ptn"}},
        {"a.ptn;;b.ptn", {"a.ptn", "", "b.ptn"}},
        {"x/y.ptn", {"x\\y.ptn"}},
        {";", {""}},
        {"", {}},
        {"caf\xe9.ptn", {"café.ptn"}},  // the ANSI code page, widened
    };
    for (const auto &c : cases) {
        std::strcpy(Script().entryName, c.entryName.c_str());
        std::vector<String> names;
        ASSERT_TRUE(List(&names)) << c.entryName;
        EXPECT_EQ(Texts(names), c.names) << c.entryName;
        EXPECT_EQ(adapter.errorCode(), ERR_SUCCESS);
    }
}

TEST_F(ApplyTest, EntryNameKeepsItsFirst259Bytes) {
    const std::string longName(400, 'n');
    std::strcpy(Script().entryName, longName.c_str());
    std::vector<String> names;
    // Cutting is not an error: of the 400 bytes sent, 259 arrive and the call still succeeds. With
    // a terminating null they make 260, the value of MAX_PATH on Windows.
    ASSERT_TRUE(List(&names));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(U8(names[0]), longName.substr(0, 259));
}

// The entry-name buffer is emptied before each listing: a run in which the engine sends none
// must not find the names of an earlier difference file.
TEST_F(ApplyTest, ListingWithoutEntryNameFindsNoNames) {
    std::vector<String> names;
    ASSERT_TRUE(List(&names));
    ASSERT_EQ(names.size(), 2u);
    Script().sendEntryName = 0;
    // No entry name is a valid outcome: the call succeeds and the two names from before are
    // removed from the vector.
    EXPECT_TRUE(List(&names));
    EXPECT_TRUE(names.empty());
}

TEST_F(ApplyTest, ApplyNamesTheFolderWithoutItsTrailingBackslash) {
    // Under the usual Windows argument rules a backslash right before a closing quote escapes that
    // quote, so the folder has to lose it. A bare drive root therefore becomes "C:", and a folder
    // without the backslash passes unchanged.
    const struct {
        std::basic_string<NolChar> folder;
        std::string inCommand;
    } cases[] = {
        {NOL_TEXT("C:\\work\\scratch\\"), "C:\\work\\scratch"},
        {NOL_TEXT("C:\\work\\scratch"), "C:\\work\\scratch"},
        {NOL_TEXT("C:\\"), "C:"},
        {NOL_TEXT(""), ""},
    };
    for (const auto &c : cases) {
        // commandLines[0] is the first command since the reset; without it the later cases would
        // be compared with the command of the first one.
        ResetFakeEngine();
        rec.events.clear();
        ASSERT_TRUE(adapter.applyDiffFile(NOL_TEXT("C:\\p\\update.dif"), c.folder.c_str()));
        EXPECT_EQ(adapter.errorCode(), ERR_SUCCESS);
        // An empty folder still yields a pair of quotes, so the difference file stays the second
        // quoted argument.
        const std::string command =
            " -NoPathSearch -NOALLOWSPLIT \"" + c.inCommand + "\" \"C:\\p\\update.dif\"";
        EXPECT_EQ(Text(Record().commandLines[0]), command);
        EXPECT_EQ(
            Logged(),
            (LoggedLines{
                {LOG_INFO, " All entry points in rtpatch apply dll were located. Now apply patch."},
                {LOG_INFO, "RTPatchApply32: cmd: " + command},
                {LOG_INFO, "Code page before calling RTPatch APIs: ANSI"},
                {LOG_INFO, "Apply patch file finished. RTPatch returns (0)"},
            }));
    }
}

TEST_F(ApplyTest, EngineCodesBecomeResultCodes) {
    // Listing and applying share this mapping. Codes without a group of their own, such as 3, 37
    // or the negative ones here, end as ERR_GENERIC.
    const struct {
        int32_t engineCode;
        int32_t resultCode;
    } cases[] = {
        {4, ERR_SOURCE_NOT_EXIST},  {5, ERR_SOURCE_NOT_EXIST},  {12, ERR_SOURCE_NOT_EXIST},
        {15, ERR_SOURCE_NOT_EXIST}, {17, ERR_SOURCE_NOT_EXIST}, {6, ERR_DIFF_NOT_EXIST},
        {7, ERR_DISK_ACCESS},       {18, ERR_DISK_ACCESS},      {29, ERR_DISK_ACCESS},
        {8, ERR_DIFF_NOT_VALID},    {9, ERR_DIFF_NOT_VALID},    {36, ERR_SOURCE_MISMATCH},
        {1, ERR_GENERIC},           {3, ERR_GENERIC},           {37, ERR_GENERIC},
        {-1, ERR_GENERIC},          {-3, ERR_GENERIC},
    };
    for (const auto &c : cases) {
        const std::string code = std::to_string(c.engineCode);
        Script().listing.result = c.engineCode;
        Script().apply.result = c.engineCode;
        rec.events.clear();
        std::vector<String> names;
        EXPECT_FALSE(List(&names)) << code;
        EXPECT_EQ(adapter.errorCode(), c.resultCode) << "listing " << code;
        EXPECT_TRUE(names.empty());
        EXPECT_TRUE(Logs("RTPatch returns (" + code + ")"));

        // A success in between shows that each failure sets the code anew.
        Script().apply.result = 0;
        ASSERT_TRUE(Apply());
        ASSERT_EQ(adapter.errorCode(), ERR_SUCCESS);
        Script().apply.result = c.engineCode;
        EXPECT_FALSE(Apply()) << code;
        EXPECT_EQ(adapter.errorCode(), c.resultCode) << "apply " << code;
        EXPECT_TRUE(Logs("Apply patch file finished. RTPatch returns (" + code + ")"));
    }
}

TEST_F(ApplyTest, FileApiModeLeftBehindIsPutBack) {
    // The first two rows leave the opposite mode behind, which must be undone and logged; the last
    // two leave the mode as it was, so no change line may appear.
    const struct {
        bool ansiBefore;
        int32_t leftBehind;
        const char *beforeLine;
        const char *changeLine;  // null: nothing to report
    } cases[] = {
        {true, kFakeLeaveOem, "Code page before calling RTPatch APIs: ANSI",
         "Code page changed to OEM after calling RTPatch Apply API. Change it to ANSI."},
        {false, kFakeLeaveAnsi, "Code page before calling RTPatch APIs: OEM",
         "Code page changed to ANSI after calling RTPatch Apply API. Change it to OEM."},
        {true, kFakeLeaveAnsi, "Code page before calling RTPatch APIs: ANSI", nullptr},
        {false, kFakeLeaveOem, "Code page before calling RTPatch APIs: OEM", nullptr},
    };
    for (const auto &c : cases) {
        for (const bool listing : {true, false}) {
            ResetFakeEngine();
            rec.events.clear();
            (listing ? Script().listing : Script().apply).mode = c.leftBehind;
            // Has to precede the call, because the mode found on entry is the one the adapter
            // restores. The setting belongs to the whole process, not to the adapter.
            c.ansiBefore ? platform::SetFileApisToAnsi() : platform::SetFileApisToOem();
            std::vector<String> names;
            EXPECT_TRUE(listing ? List(&names) : Apply());
            EXPECT_EQ(platform::AreFileApisAnsi(), c.ansiBefore);
            EXPECT_TRUE(Logs(c.beforeLine));
            if (c.changeLine != nullptr) {
                EXPECT_TRUE(Logs(c.changeLine)) << c.changeLine;
            } else {
                EXPECT_FALSE(LogsCodePageChange());
            }
        }
    }
}

TEST_F(ApplyTest, ExceptionOrFaultInsideTheEngineIsCaught) {
    for (const int32_t failure : {kFakeThrow, kFakeAccessFault}) {
        ResetFakeEngine();
        rec.events.clear();
        // The engine leaves OEM behind before it fails; the guard puts ANSI back silently.
        Script().listing = FakeCall{0, kFakeLeaveOem, failure};
        std::vector<String> names;
        EXPECT_FALSE(List(&names));
        EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
        EXPECT_TRUE(platform::AreFileApisAnsi());
        // The scripted result is 0, yet -1 is logged: a call that ends in an exception delivers no
        // result, and the adapter reports -1 in its place, which maps to ERR_GENERIC. The full
        // comparison also shows that no line about the mode change is written.
        EXPECT_EQ(Logged(),
                  (LoggedLines{
                      {LOG_INFO,
                       "RTPatchApply32W: cmd:  -NoPathSearch -NOALLOWSPLIT -j -i "
                       "\"C:\\p\\update.dif\""},
                      {LOG_INFO, "Code page before calling RTPatch APIs: ANSI"},
                      {LOG_ERROR, "exception caught from RTPatch, get new filename fail."},
                      {LOG_INFO, "RTPatch returns (-1)"},
                  }));

        rec.events.clear();
        Script().apply = FakeCall{0, kFakeLeaveOem, failure};
        EXPECT_FALSE(Apply());
        EXPECT_EQ(adapter.errorCode(), ERR_GENERIC);
        EXPECT_TRUE(platform::AreFileApisAnsi());
        EXPECT_TRUE(Logs("Exception caught from RTPatch, applying patch failed."));
        EXPECT_TRUE(Logs("Apply patch file finished. RTPatch returns (-1)"));
        EXPECT_FALSE(LogsCodePageChange());

        // The adapter and the engine stay usable.
        Script().apply = FakeCall{0, kFakeKeepMode, kFakeNoFailure};
        EXPECT_TRUE(Apply());
        EXPECT_EQ(adapter.errorCode(), ERR_SUCCESS);
    }
}

// parseEntryName is static and needs neither adapter nor engine. A null text counts as success
// with no names, and entries already in the vector are dropped, just as in a listing.
TEST(ParseEntryNameTest, NullTextGivesNoNames) {
    std::vector<String> names = {NOL_TEXT("stale")};
    EXPECT_TRUE(RtPatchAdapter::parseEntryName(nullptr, &names));
    EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace nol::test
