// NolPatchBuild and NolPatchApply end to end through the exported interface, with the real
// difference engine.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "support/callback_recorder.h"
#include "support/pattern_files.h"
#include "support/sample_rules.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol {
namespace {

namespace fs = std::filesystem;
using test::CallbackEvent;
using test::CallbackRecorder;
using test::LibPath;
using test::TempDir;
using test::U8;
using test::WString;

using FileSet = std::map<std::string, std::string>;

using test::Rules;

// Fixture with a fresh set of folders for each test. The tests share one difference file,
// update.dif: Build writes it and Apply reads it back, so a test must call Build before Apply, and
// a later Build decides what the next Apply sees.
class Patch : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"old", "new", "dst", "temp"}) fs::create_directory(dir / d);
    }
    WString P(const std::string &relative) const { return LibPath((dir / relative).string()); }

    // Adds files to a folder that may already exist. Nothing is cleared first, so a file from an
    // earlier call stays unless the new set has the same name.
    void WriteSet(const std::string &folder, const FileSet &files) {
        fs::create_directories(dir / folder);
        for (const auto &[name, content] : files)
            test::WritePatternFile(dir / folder / name, content);
    }
    // Reads every entry as a pattern file, folders included, so it suits only folders that hold
    // nothing else. Where a subfolder may stand among the files, RawSet is the one to use.
    FileSet ReadSet(const std::string &folder) const {
        FileSet out;
        for (const auto &entry : fs::directory_iterator(dir / folder)) {
            out[entry.path().filename().string()] = test::ReadPatternFile(entry.path());
        }
        return out;
    }
    // Gives the stored bytes, not the plain content, so comparing two results shows whether the
    // files on disk were left exactly as they were. Subfolders are skipped.
    std::map<std::string, std::string> RawSet(const std::string &folder) const {
        std::map<std::string, std::string> out;
        for (const auto &entry : fs::directory_iterator(dir / folder)) {
            if (entry.is_regular_file()) {
                out[entry.path().filename().string()] = test::ReadFile(entry.path());
            }
        }
        return out;
    }

    // A system may be a folder or a single file, relative to the fixture's folder. The difference
    // file goes to update.dif whatever the systems are.
    int32_t Build(const std::string &oldSystem, const std::string &newSystem, int32_t option = 0,
                  CallbackRecorder *recorder = nullptr) {
        // The parameter structure holds bare pointers, so these strings must be named locals that
        // live until the call returns; c_str() of a temporary would dangle.
        const WString o = P(oldSystem), n = P(newSystem), d = P("update.dif"), t = P("temp"),
                      l = LibPath(NOL_ENGINE_DIR);
        NolPbParams_t params{o.c_str(), n.c_str(), d.c_str(), t.c_str(),
                             l.c_str(), nullptr,   nullptr};
        return NolPatchBuild(&params, option, recorder ? &CallbackRecorder::Callback : nullptr,
                             recorder, 0, 0);
    }
    // Applies the update.dif of the latest Build to src and writes the new files into dst. The two
    // may be the same folder, which gives an update in place.
    int32_t Apply(const std::string &src, const std::string &dst,
                  CallbackRecorder *recorder = nullptr) {
        const WString s = P(src), d = P("update.dif"), o = P(dst), t = P("temp"),
                      l = LibPath(NOL_ENGINE_DIR);
        NolPaParams_t params{s.c_str(), d.c_str(), o.c_str(), t.c_str(),
                             l.c_str(), nullptr,   nullptr};
        return NolPatchApply(&params, 0, recorder ? &CallbackRecorder::Callback : nullptr, recorder,
                             0, 0);
    }
    // Returns the full 17-character buffer, so a comparison covers every byte of it. The check
    // inside is EXPECT because ASSERT needs a function returning void; after a failure the test
    // goes on with whatever the buffer holds.
    std::string Hash(const std::string &system) {
        std::array<char, 17> buf{};
        EXPECT_EQ(NolGetHash(P(system).c_str(), P("temp").c_str(), buf.data(), 17, nullptr, nullptr,
                             0, 0),
                  ERR_SUCCESS);
        return std::string(buf.data(), 17);
    }
    bool TempIsEmpty() const { return fs::is_empty(dir / "temp"); }

    TempDir dir;
};

TEST_F(Patch, OneFileEachSide) {
    WriteSet("old", {{"rules.ptn", Rules(1, 2000)}});
    // The new file ends with the old text from byte 5000 on, so old and new share a long run that
    // has moved by some amount. The old text must be at least 5000 bytes long, or substr throws.
    const FileSet next = {
        {"rules.ptn", Rules(1, 1000) + "new rule\n" + Rules(1, 2000).substr(5000)}};
    WriteSet("new", next);
    ASSERT_EQ(Build("old/rules.ptn", "new/rules.ptn"), ERR_SUCCESS);
    EXPECT_TRUE(TempIsEmpty());
    // With so much shared text, the difference file has to stay below a quarter of the new file's
    // size. A difference file that simply carried the new content would fail here.
    EXPECT_LT(fs::file_size(dir / "update.dif"), fs::file_size(dir / "new" / "rules.ptn") / 4);
    ASSERT_EQ(Apply("old", "dst"), ERR_SUCCESS);
    EXPECT_EQ(ReadSet("dst"), next);
    EXPECT_EQ(Hash("dst"), Hash("new"));
    EXPECT_TRUE(TempIsEmpty()) << "no decrypted content is left, the joined old set included";
}

#if defined(_WIN32)
// Set folders, destination and temporary folder in the extended-length form ("\\?\C:\...") and
// the device form ("\\.\C:\..."), as a host that keeps every path in one of them passes them:
// the '?' of the prefix is no wildcard, and both give what the plain form gives.
TEST_F(Patch, ExtendedAndDeviceFormsOfEveryFolder) {
    WriteSet("old", {{"rules.ptn", Rules(1, 400)}, {"urls.txt", Rules(2, 50)}});
    const FileSet next = {{"rules.ptn", Rules(1, 390) + "added\n"}, {"urls.txt", Rules(2, 60)}};
    WriteSet("new", next);
    const std::string plainDigest = Hash("new");
    const WString engine = LibPath(NOL_ENGINE_DIR);
    for (const WString &prefix : {WString(L"\\\\?\\"), WString(L"\\\\.\\")}) {
        SCOPED_TRACE(U8(prefix));
        // Windows does not resolve "." and ".." or turn forward slashes round in a path with the
        // extended-length prefix, so the path is made absolute and normal before the prefix goes
        // in front.
        auto full = [&](const std::string &relative) {
            return prefix + fs::absolute(dir / relative).lexically_normal().wstring();
        };
        const WString o = full("old"), n = full("new"), d = full("update.dif"), t = full("temp"),
                      out = full("dst");
        std::array<char, 17> digest{};
        ASSERT_EQ(NolGetHash(n.c_str(), t.c_str(), digest.data(), 17, nullptr, nullptr, 0, 0),
                  ERR_SUCCESS);
        EXPECT_EQ(std::string(digest.data(), 17), plainDigest);
        CallbackRecorder recorder;
        // The engine folder stays in its plain form; the prefix is put on the set folders, the
        // difference file, the destination and the temporary folder.
        const NolPbParams_t build{o.c_str(),      n.c_str(), d.c_str(), t.c_str(),
                                  engine.c_str(), nullptr,   nullptr};
        ASSERT_EQ(NolPatchBuild(&build, 0, &CallbackRecorder::Callback, &recorder, 0, 0),
                  ERR_SUCCESS);
        const NolPaParams_t apply{o.c_str(),      d.c_str(), out.c_str(), t.c_str(),
                                  engine.c_str(), nullptr,   nullptr};
        ASSERT_EQ(NolPatchApply(&apply, 0, &CallbackRecorder::Callback, &recorder, 0, 0),
                  ERR_SUCCESS);
        EXPECT_EQ(ReadSet("dst"), next);
        EXPECT_EQ(Hash("dst"), plainDigest);
        // The destination is emptied between the two prefixes. Otherwise the files written under
        // the first one could satisfy the checks of the second.
        fs::remove_all(dir / "dst");
        fs::create_directory(dir / "dst");
    }
}
#endif

// The destination and the name of a new file together may hold 259 characters: a destination
// whose "folder\a.cf" comes to 259 takes the new set; one character more is refused before
// anything is written there.
TEST_F(Patch, ADestinationOf259CharactersWithItsFileNameAndNotOf260) {
    WriteSet("old", {{"a.cf", Rules(1, 300)}});
    WriteSet("new", {{"a.cf", Rules(2, 300)}});
    ASSERT_EQ(Build("old", "new"), ERR_SUCCESS);
    const std::string base = fs::absolute(dir.path()).lexically_normal().string();
    // The folder name is padded to reach the total. With a base of 40 characters and a total of
    // 259 it gets 259 - 40 - 2 - 4 = 213, and 40 + 1 + 213 + 1 + 4 is 259 again. The subtraction
    // is unsigned, so a base longer than 253 would wrap round.
    for (const size_t total : {259u, 260u}) {
        SCOPED_TRACE(total);
        // base + separator + folder + separator + "a.cf"
        const std::string folder(total - base.size() - 2 - 4, total == 259 ? 'd' : 'e');
        fs::create_directory(dir.path() / folder);
        // Checks the padding on the path in the form the library receives, so that the limit is
        // really tested at 259 and 260.
        ASSERT_EQ(LibPath((fs::absolute(dir.path() / folder) / "a.cf").string()).size(), total);
        CallbackRecorder recorder;
        const int32_t code = Apply("old", folder, &recorder);
        if (total == 259) {
            EXPECT_EQ(code, ERR_SUCCESS);
            EXPECT_EQ(ReadSet(folder), (FileSet{{"a.cf", Rules(2, 300)}}));
        } else {
            EXPECT_EQ(code, ERR_GENERIC);
            const std::vector<std::string> errors = recorder.Lines(LOG_ERROR);
            ASSERT_FALSE(errors.empty());
            // rfind with position 0 can match only at the start, which makes this a "starts with"
            // test.
            EXPECT_EQ(errors.front().rfind("The destination folder name(", 0), 0u)
                << errors.front();
            EXPECT_TRUE(fs::is_empty(dir.path() / folder));
        }
    }
}

// The names mix upper and lower case on purpose: in byte order B.ptn would come before a.ptn,
// while the expected order ignores case. The empty c.ptn covers an old file without content.
TEST_F(Patch, ThreeOldTwoNewMixedCaseIntoFreshAndSameFolder) {
    WriteSet("old", {{"B.ptn", Rules(2, 300)}, {"a.ptn", Rules(3, 300)}, {"c.ptn", ""}});
    const FileSet next = {{"Z.ptn", Rules(2, 310)}, {"y.ptn", Rules(3, 290) + "tail\n"}};
    WriteSet("new", next);
    CallbackRecorder rec;
    ASSERT_EQ(Build("old", "new", 0, &rec), ERR_SUCCESS);
    // The old files are decrypted in the sorted order of the entry name a.ptn;B.ptn;c.ptn.
    std::vector<std::string> decrypted;
    // Each such line is cut after its first ']', which leaves the file's number and path and drops
    // the rest. The five lines are three old files and two new ones.
    for (const auto &line : rec.Lines(LOG_INFO)) {
        if (line.rfind("File ", 0) == 0) decrypted.push_back(line.substr(0, line.find(']') + 1));
    }
    ASSERT_EQ(decrypted.size(), 5u);
    EXPECT_EQ(decrypted[0], "File 0[" + U8(P("old/a.ptn")) + "]");
    EXPECT_EQ(decrypted[1], "File 1[" + U8(P("old/B.ptn")) + "]");
    EXPECT_EQ(decrypted[2], "File 2[" + U8(P("old/c.ptn")) + "]");

    // A file of the source folder that the difference file does not name is not copied.
    test::WritePatternFile(dir / "old" / "extra.ptn", "not part of the set");
    ASSERT_EQ(Apply("old", "dst"), ERR_SUCCESS);
    EXPECT_EQ(ReadSet("dst"), next);
    EXPECT_EQ(Hash("dst"), Hash("new"));

    // Source and destination the same folder: new files replace old ones, others stay.
    ASSERT_EQ(Apply("old", "old"), ERR_SUCCESS);
    // The new names Z.ptn and y.ptn match none of the old ones, so nothing is overwritten: the
    // folder ends up with the two new files beside the three old ones and extra.ptn.
    FileSet expected = next;
    expected["B.ptn"] = Rules(2, 300);
    expected["a.ptn"] = Rules(3, 300);
    expected["c.ptn"] = "";
    expected["extra.ptn"] = "not part of the set";
    EXPECT_EQ(ReadSet("old"), expected);
}

// Leaves out the log lines and keeps the other callback events in the order they came, so a test
// can compare the sequence of commands without depending on the messages between them.
std::vector<std::pair<uint32_t, int32_t>> Commands(const CallbackRecorder &rec) {
    std::vector<std::pair<uint32_t, int32_t>> out;
    for (const auto &e : rec.events) {
        if (e.cmd != CMD_LOG) out.emplace_back(e.cmd, e.arg);
    }
    return out;
}

TEST_F(Patch, BuildCallbackSequence) {
    FileSet oldSet, newSet;
    // The character code of the first letter picks the rules, so new a.ptn has the content of old
    // b.ptn, and new b.ptn that of old c.ptn.
    for (const char *n : {"a.ptn", "b.ptn", "c.ptn"}) {
        oldSet[n] = Rules(n[0], 3000);
        newSet[n] = Rules(n[0] + 1, 3000);
    }
    WriteSet("old", oldSet);
    WriteSet("new", newSet);
    CallbackRecorder rec;
    ASSERT_EQ(Build("old", "new", 0, &rec), ERR_SUCCESS);
    const auto commands = Commands(rec);
    ASSERT_GE(commands.size(), 10u);
    EXPECT_EQ(commands.front(), std::make_pair(uint32_t{CMD_START}, 0));
    std::vector<int32_t> progress;
    for (const auto &[cmd, arg] : commands) {
        if (cmd == CMD_PROGRESS) progress.push_back(arg);
    }
    // Three old and three new files share the first half of the scale. Each is worth 50/6, about
    // 8.33, cut to a whole number: 8, 16, 25, 33, 41, and after the sixth file 49, not 50.
    const std::vector<int32_t> head(progress.begin(), progress.begin() + 7);
    EXPECT_EQ(head, (std::vector<int32_t>{0, 8, 16, 25, 33, 41, 49}));
    // Everything between the per-file reports and the closing 100 must lie from 50 to 99 and rise
    // strictly. The first of these values is compared with the 49 before it.
    for (size_t i = 7; i + 1 < progress.size(); ++i) {
        EXPECT_GE(progress[i], 50);
        EXPECT_LE(progress[i], 99);
        EXPECT_LT(progress[i - 1], progress[i]);
    }
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(commands.back(), std::make_pair(uint32_t{CMD_END}, 0));
    const auto lines = rec.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Success");
    EXPECT_EQ(lines.back(), "successfully build difference file");
    // The very last event is a log line, so CMD_END is the last command but not the last callback.
    EXPECT_EQ(rec.events.back().text, "successfully build difference file");

    // The next build in the process starts with its 0 again after a completed one (last = 100).
    CallbackRecorder again;
    ASSERT_EQ(Build("old", "new", 3, &again), ERR_SUCCESS);
    ASSERT_GE(Commands(again).size(), 2u);
    EXPECT_EQ(Commands(again)[1], std::make_pair(uint32_t{CMD_PROGRESS}, 0));
}

TEST_F(Patch, CancellationAtEachStage) {
    WriteSet("old", {{"a.ptn", Rules(5, 20000)}});
    WriteSet("new", {{"a.ptn", Rules(6, 20000)}});
    // cancelAt picks the event that the callback answers with 1, and lastLine is the final log
    // line that a cancellation at that point must leave.
    struct Case {
        const char *what;
        std::function<bool(const CallbackEvent &)> cancelAt;
        std::string lastLine;
    };
    // With one old and one new file, each file is worth 50/2 = 25 percent, so 25 is the report
    // after the first file. Values above 50 come after the per-file part, hence the condition of
    // the last case.
    const Case cases[] = {
        {"start", [](const CallbackEvent &e) { return e.cmd == CMD_START; },
         "User canceled in CMD_START."},
        {"first progress",
         [](const CallbackEvent &e) { return e.cmd == CMD_PROGRESS && e.arg == 0; },
         "User canceled in progress at 0 percentage."},
        {"per file", [](const CallbackEvent &e) { return e.cmd == CMD_PROGRESS && e.arg == 25; },
         "User cancel ongoing operations"},
        {"engine", [](const CallbackEvent &e) { return e.cmd == CMD_PROGRESS && e.arg > 50; },
         "User cancel ongoing operations"},
    };
    for (const Case &c : cases) {
        // Reset the last reported percentage with a build that completes.
        ASSERT_EQ(Build("old", "new", 3), ERR_SUCCESS);
        CallbackRecorder ok;
        ASSERT_EQ(Build("old", "new", 3, &ok), ERR_SUCCESS);
        // The completed builds left an update.dif. It is removed here so that the check at the end
        // of the loop tells whether the cancelled build wrote one.
        fs::remove(dir / "update.dif");
        CallbackRecorder rec;
        rec.answer = [&](const CallbackEvent &e) { return c.cancelAt(e) ? 1 : 0; };
        EXPECT_EQ(Build("old", "new", 0, &rec), ERR_USER_CANCEL) << c.what;
        EXPECT_EQ(rec.Lines().back(), c.lastLine) << c.what;
        // A cancelled build must not report CMD_END, so a host cannot rely on that command to
        // learn that a build is over; the return code tells it.
        for (const auto &[cmd, arg] : Commands(rec)) EXPECT_NE(cmd, uint32_t{CMD_END}) << c.what;
        EXPECT_TRUE(TempIsEmpty()) << c.what;
        EXPECT_FALSE(fs::exists(dir / "update.dif")) << c.what;
    }
}

// The last reported percentage outlives a build. The first build ends at 100, so the second
// reports 0 and is cancelled there. The third then finds 0 as the last value and does not report
// it again; its first report is 25, one of two files done.
TEST_F(Patch, CancelledFirstReportLeavesTheLastPercentageAtZero) {
    WriteSet("old", {{"a.ptn", Rules(5, 100)}});
    WriteSet("new", {{"a.ptn", Rules(6, 100)}});
    ASSERT_EQ(Build("old", "new"), ERR_SUCCESS);
    CallbackRecorder cancel;
    cancel.answer = [](const CallbackEvent &e) { return e.cmd == CMD_PROGRESS ? 1 : 0; };
    ASSERT_EQ(Build("old", "new", 0, &cancel), ERR_USER_CANCEL);
    const auto lines = cancel.Lines();
    EXPECT_EQ(lines[lines.size() - 2], "return 1 in progress at (0)");
    EXPECT_EQ(lines.back(), "User canceled in progress at 0 percentage.");
    // The next build cannot be cancelled at 0: its first report is 25.
    CallbackRecorder next;
    next.answer = cancel.answer;
    EXPECT_EQ(Build("old", "new", 0, &next), ERR_USER_CANCEL);
    std::vector<int32_t> progress;
    for (const auto &[cmd, arg] : Commands(next)) {
        if (cmd == CMD_PROGRESS) progress.push_back(arg);
    }
    // The callback answers every progress report with 1, so the list also shows that no further
    // report follows the cancelled one.
    EXPECT_EQ(progress, std::vector<int32_t>{25});
}

// Both systems are parsed before either is walked, so a new system that cannot be listed is
// reported before a bad old file name and before any listing line.
TEST_F(Patch, BuildParsesBothSystemsBeforeWalkingEither) {
    WriteSet("good", {{"a.ptn", "a"}, {"b.ptn", "b"}});
    WriteSet("commas", {{"x,y.ptn", "x"}});
    const std::string badName = U8(P("commas/x,y.ptn"));
    // code and linesAfterStart describe one build. ERR_SUCCESS stands for a build that gets
    // through its listing; it is then stopped at CMD_START, so the code it really returns is
    // ERR_USER_CANCEL.
    struct Case {
        const char *oldSystem;
        const char *newSystem;
        int32_t code;
        std::vector<std::string> linesAfterStart;  // "*" stands for one listing line
    };
    // The first case proves the order: the old system has a bad name, yet the missing new system
    // is what gets reported. When both are missing, the old one is reported. In the fifth case the
    // two good old files are listed before the bad new name is found.
    const Case cases[] = {
        {"commas",
         "missing",
         ERR_BAD_PARAMETERS,
         {"Parse new system [" + U8(P("missing")) + "] failed or there is no file specified."}},
        {"good",
         "missing",
         ERR_BAD_PARAMETERS,
         {"Parse new system [" + U8(P("missing")) + "] failed or there is no file specified."}},
        {"missing",
         "missing",
         ERR_BAD_PARAMETERS,
         {"Parse old system [" + U8(P("missing")) + "] failed or there is no file specified."}},
        {"commas",
         "good",
         ERR_SOURCE_NOT_VALID,
         {"source file name [" + badName + "] is invalid."}},
        {"good",
         "commas",
         ERR_DEST_NOT_VALID,
         {"source file(s): *", "                *",
          "destination file name [" + badName + "] is invalid."}},
        {"good",
         "good/a.ptn",
         ERR_SUCCESS,
         {"source file(s): *", "                *", "destination file(s): " + U8(P("good/a.ptn"))}},
    };
    for (const Case &c : cases) {
        CallbackRecorder rec;
        // Stop a build that gets through its listing at CMD_START.
        rec.answer = [](const CallbackEvent &e) { return e.cmd == CMD_START ? 1 : 0; };
        const int32_t code = Build(c.oldSystem, c.newSystem, 0, &rec);
        std::vector<std::string> lines = rec.Lines();
        ASSERT_FALSE(lines.empty()) << c.oldSystem << " " << c.newSystem;
        EXPECT_EQ(lines.front().rfind("start to build (", 0), 0u);
        lines.erase(lines.begin());
        // The cancellation line is checked and taken off here, so that what remains can be
        // compared with linesAfterStart just as in the failing cases.
        if (c.code == ERR_SUCCESS) {
            EXPECT_EQ(code, ERR_USER_CANCEL);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "User canceled in CMD_START.");
            lines.pop_back();
        } else {
            EXPECT_EQ(code, c.code) << c.oldSystem << " " << c.newSystem;
            for (const auto &[cmd, arg] : Commands(rec)) EXPECT_NE(cmd, uint32_t{CMD_START});
        }
        ASSERT_EQ(lines.size(), c.linesAfterStart.size()) << c.oldSystem << " " << c.newSystem;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string &want = c.linesAfterStart[i];
            // For a line ending in '*', the text before the star followed by the path of the good
            // folder must open the line. The file name is left open, because a folder's entries
            // come in no fixed order.
            if (want.back() == '*') {
                EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1) + U8(P("good/")), 0), 0u)
                    << lines[i];
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
    }
}

TEST_F(Patch, ApplyCallbackSequenceAndWrongOldSet) {
    WriteSet("old", {{"a.ptn", Rules(7, 500)}});
    WriteSet("new", {{"a.ptn", Rules(8, 500)}});
    ASSERT_EQ(Build("old", "new"), ERR_SUCCESS);
    CallbackRecorder rec;
    rec.answer = [](const CallbackEvent &) { return 1; };  // ignored by an apply
    ASSERT_EQ(Apply("old", "dst", &rec), ERR_SUCCESS);
    EXPECT_EQ(Commands(rec),
              (std::vector<std::pair<uint32_t, int32_t>>{{CMD_START, 0}, {CMD_END, 0}}));
    EXPECT_EQ(rec.Lines().back(), "Success");

    // A changed old set: the engine refuses it, nothing changes in the destination.
    WriteSet("changed", {{"a.ptn", Rules(9, 500)}});
    // dst holds the new set from the apply above, so the refused apply has real files that it
    // could damage. Their stored bytes are compared, not just their plain content.
    const auto before = RawSet("dst");
    CallbackRecorder bad;
    EXPECT_EQ(Apply("changed", "dst", &bad), ERR_SOURCE_MISMATCH);
    EXPECT_EQ(bad.Lines().back(), "Source not match info in diff file");
    EXPECT_EQ(RawSet("dst"), before);
}

TEST_F(Patch, AFolderWhereANewFileGoesLeavesTheDestinationAsItWas) {
    WriteSet("old", {{"a.ptn", Rules(1, 400)}, {"b.ptn", Rules(2, 400)}});
    WriteSet("new", {{"a.ptn", Rules(3, 400)}, {"b.ptn", Rules(4, 400)}, {"c.ptn", Rules(5, 9)}});
    ASSERT_EQ(Build("old", "new"), ERR_SUCCESS);
    // The last new file cannot replace what stands at its name: a folder.
    fs::create_directory(dir / "old" / "c.ptn");
    // RawSet passes over the folder c.ptn, so this holds the bytes of a.ptn and b.ptn, the two
    // files that the apply would replace before or besides the one that cannot be placed.
    const auto before = RawSet("old");
    CallbackRecorder rec;
    EXPECT_EQ(Apply("old", "old", &rec), ERR_DISK_ACCESS);
    EXPECT_TRUE(RawSet("old") == before) << "the destination changed";
    // A fresh directory iterator equals the end iterator only for an empty folder. Without this
    // check the loop below could pass by having nothing to look at.
    EXPECT_EQ(fs::directory_iterator(dir / "old") == fs::directory_iterator(), false);
    for (const auto &entry : fs::directory_iterator(dir / "old")) {
        EXPECT_NE(entry.path().filename().string().rfind("~nol_", 0), 0u)
            << "left behind: " << entry.path();
    }
    // fs::remove takes away a folder only when it is empty, so this also needs the failed apply to
    // have put nothing inside c.ptn.
    fs::remove(dir / "old" / "c.ptn");
    // The old set is intact, so the update can be retried.
    ASSERT_EQ(Apply("old", "old"), ERR_SUCCESS);
    EXPECT_EQ(ReadSet("old"), ReadSet("new"));
}

// A host callback that calls a pattern operation on the thread that runs one gets ERR_GENERIC
// at once, and the operation it interrupted goes on; another thread waits for its turn.
enum class Operation { kBuild, kApply, kHash };

TEST_F(Patch, NestedCallsAreRefusedAtOnce) {
    WriteSet("old", {{"a.ptn", Rules(1, 800)}, {"b.ptn", Rules(2, 800)}});
    const FileSet next = {{"a.ptn", Rules(3, 800)}, {"b.ptn", Rules(2, 790)}};
    WriteSet("new", next);
    ASSERT_EQ(Build("old", "new"), ERR_SUCCESS);
    const std::string newHash = Hash("new");
    const std::string nestedLine =
        "Nested call: an operation of the library is already running on this thread.";

    // The strings are made once and captured by reference, since the parameter structures only
    // point into them. inner.dif is a separate output name, so a nested build that got through
    // would show as a file of its own.
    const WString o = P("old"), n = P("new"), inner = P("inner.dif"), d = P("update.dif"),
                  dst = P("dst"), t = P("temp"), l = LibPath(NOL_ENGINE_DIR);
    // Each nested call is a valid one, so only the nesting can refuse it.
    auto callNested = [&](Operation op, CallbackRecorder *rec) -> int32_t {
        switch (op) {
            case Operation::kBuild: {
                NolPbParams_t params{o.c_str(), n.c_str(), inner.c_str(), t.c_str(),
                                     l.c_str(), nullptr,   nullptr};
                return NolPatchBuild(&params, 0, &CallbackRecorder::Callback, rec, 0, 0);
            }
            case Operation::kApply: {
                NolPaParams_t params{o.c_str(), d.c_str(), dst.c_str(), t.c_str(),
                                     l.c_str(), nullptr,   nullptr};
                return NolPatchApply(&params, 0, &CallbackRecorder::Callback, rec, 0, 0);
            }
            case Operation::kHash: {
                std::array<char, 17> buf{};
                return NolGetHash(n.c_str(), t.c_str(), buf.data(), 17, &CallbackRecorder::Callback,
                                  rec, 0, 0);
            }
        }
        return -1;
    };
    // at picks the event during the outer operation at which the nested calls are made.
    struct Case {
        const char *what;
        Operation outer;
        std::function<bool(const CallbackEvent &)> at;
    };
    const Case cases[] = {
        {"build at CMD_START", Operation::kBuild,
         [](const CallbackEvent &e) { return e.cmd == CMD_START; }},
        {"build at a log line of its pipeline", Operation::kBuild,
         [](const CallbackEvent &e) { return e.text == "Start building patch file..."; }},
        {"apply at CMD_START", Operation::kApply,
         [](const CallbackEvent &e) { return e.cmd == CMD_START; }},
        {"apply at a log line of its pipeline", Operation::kApply,
         [](const CallbackEvent &e) { return e.text == "Start applying patch file..."; }},
        {"hash at its start line", Operation::kHash,
         [](const CallbackEvent &e) { return e.cmd == CMD_LOG; }},
    };
    for (const Case &c : cases) {
        fs::remove_all(dir / "dst");
        fs::create_directory(dir / "dst");
        // One recorder for each nested operation, in the order build, apply, hash, so that their
        // events can be checked apart from each other and from those of the outer call.
        std::vector<CallbackRecorder> nested(3);
        std::vector<int32_t> codes;
        CallbackRecorder rec;
        rec.answer = [&](const CallbackEvent &e) {
            // Only the first matching event starts the nested calls. The hash case matches every
            // log line, and a second round would index past the three recorders. codes.size() runs
            // 0, 1, 2 because it is read before push_back adds the result.
            if (codes.empty() && c.at(e)) {
                for (Operation op : {Operation::kBuild, Operation::kApply, Operation::kHash}) {
                    codes.push_back(callNested(op, &nested[codes.size()]));
                }
            }
            return 0;
        };
        int32_t outer = -1;
        std::array<char, 17> buf{};
        switch (c.outer) {
            case Operation::kBuild:
                outer = Build("old", "new", 0, &rec);
                break;
            case Operation::kApply:
                outer = Apply("old", "dst", &rec);
                break;
            case Operation::kHash:
                outer = NolGetHash(n.c_str(), t.c_str(), buf.data(), 17,
                                   &CallbackRecorder::Callback, &rec, 0, 0);
                break;
        }
        EXPECT_EQ(outer, ERR_SUCCESS) << c.what;
        EXPECT_EQ(codes, std::vector<int32_t>(3, ERR_GENERIC)) << c.what;
        for (const CallbackRecorder &r : nested) {
            EXPECT_EQ(r.Lines(LOG_ERROR),
                      (std::vector<std::string>{nestedLine, "Generic ZIM library error"}))
                << c.what;
            // Two events mean the two error lines and nothing else: a refused call sends no
            // CMD_START and no start line.
            EXPECT_EQ(r.events.size(), 2u) << c.what;
        }
        EXPECT_FALSE(fs::exists(dir / "inner.dif")) << c.what;
        if (c.outer == Operation::kApply) {
            EXPECT_EQ(ReadSet("dst"), next) << c.what;
        }
        if (c.outer == Operation::kHash) {
            EXPECT_EQ(std::string(buf.data(), 17), newHash) << c.what;
        }
        // The lock was released: the next call in the thread runs normally.
        EXPECT_EQ(Hash("new"), newHash) << c.what;
    }

    // A call from another thread during a build waits until the build has returned.
    fs::create_directory(dir / "temp2");
    const WString t2 = P("temp2");
    // The hash thread copies outerEnded into endedFirst as soon as its call returns. Had the hash
    // not waited, it would most likely finish during the 50 ms pause, while outerEnded is still
    // false, and the check would fail.
    std::atomic<bool> started{false}, outerEnded{false}, endedFirst{false};
    std::atomic<int32_t> threadCode{-1};
    std::array<char, 17> threadBuf{};
    std::thread other;
    CallbackRecorder rec;
    // The callback starts the thread but must not join it: the thread waits for the build, and the
    // build waits for this callback to return, so a join here would deadlock.
    rec.answer = [&](const CallbackEvent &e) {
        if (e.cmd == CMD_START) {
            other = std::thread([&] {
                started = true;
                threadCode =
                    NolGetHash(n.c_str(), t2.c_str(), threadBuf.data(), 17, nullptr, nullptr, 0, 0);
                endedFirst = outerEnded.load();
            });
            while (!started) std::this_thread::yield();
            // Give the other thread the time to reach the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (e.cmd == CMD_END) outerEnded = true;
        return 0;
    };
    EXPECT_EQ(Build("old", "new", 0, &rec), ERR_SUCCESS);
    ASSERT_TRUE(other.joinable());
    // The join comes before threadBuf is read. The buffer is a plain array written by the other
    // thread, and joining is what makes reading it here free of a race.
    other.join();
    EXPECT_EQ(threadCode.load(), ERR_SUCCESS);
    EXPECT_TRUE(endedFirst.load());
    EXPECT_EQ(std::string(threadBuf.data(), 17), newHash);
}

// Eight threads read the same old set and difference file, while each has its own destination and
// temporary folder, so they share nothing that they write to.
TEST_F(Patch, ConcurrentHashesAndApplies) {
    WriteSet("old", {{"a.ptn", Rules(1, 3000)}, {"b.ptn", Rules(2, 3000)}});
    WriteSet("new", {{"a.ptn", Rules(3, 3000)}, {"c.ptn", Rules(4, 3000)}});
    ASSERT_EQ(Build("old", "new"), ERR_SUCCESS);
    const std::string expected = Hash("new");
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed. This would not hold for
    // std::vector<bool>, whose elements can share a byte.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // Appended, not "t" + ...: GCC 12 at -O3 takes the insert for an overlapping copy.
        std::string own = "t";
        own += std::to_string(t);
        for (const char *sub : {"", "/dst", "/temp"}) fs::create_directories(dir / (own + sub));
        threads.emplace_back([&, t, own] {
            const WString s = P("old"), d = P("update.dif"), o = P(own + "/dst"),
                          tmp = P(own + "/temp"), l = LibPath(NOL_ENGINE_DIR);
            // From the second round on, the destination already holds the new files, so applying
            // over an earlier result must give the same digest as the first time.
            for (int round = 0; round < 3; ++round) {
                NolPaParams_t params{s.c_str(), d.c_str(), o.c_str(), tmp.c_str(),
                                     l.c_str(), nullptr,   nullptr};
                if (NolPatchApply(&params, 0, nullptr, nullptr, 0, 0) != ERR_SUCCESS) ++failures[t];
                std::array<char, 17> buf{};
                if (NolGetHash(o.c_str(), tmp.c_str(), buf.data(), 17, nullptr, nullptr, 0, 0) !=
                        ERR_SUCCESS ||
                    std::string(buf.data(), 17) != expected) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace nol
