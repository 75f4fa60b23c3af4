// pbld64.dll and patchw64.dll through their entry points, loaded as the pattern library loads
// them: round trips, the listing, every refusal of the apply side with nothing left behind, and
// the build channel's calls, progress, cancel, warnings and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/rtpatch.h"
#include "diffengine/format/difference_file.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace {

namespace fs = std::filesystem;
using nol::test::LibPath;
using nol::test::ReadFile;
using nol::test::TempDir;
using nol::test::U8;
using nol::test::W;
using nol::test::WriteFile;
using WString = nol::test::WString;

// Base part and apply pointer come from two different libraries. The lookup writes the build
// functions into the inherited part, so tests reach both sides through one object.
struct Engine : rtpatch::BuildEntryPoints {
    rtpatch::Apply32WFn apply = nullptr;
    // Becomes true only when the build lookup succeeded and the apply pointer is not null. SetUp
    // checks it before a test body calls through any of the pointers.
    bool complete = false;

    bool Complete() const { return complete; }
};

// Both libraries, loaded once for the whole test program.
const Engine &E() {
    // The two modules are statics declared ahead of the table of pointers taken from them. Statics
    // are destroyed in reverse order, so the libraries outlive that table.
    static const nol::platform::LibraryModule build(
        nol::platform::LoadLibrary(LibPath(std::string(NOL_ENGINE_DIR) + "/pbld64.dll").c_str()));
    static const nol::platform::LibraryModule apply(
        nol::platform::LoadLibrary(LibPath(std::string(NOL_ENGINE_DIR) + "/patchw64.dll").c_str()));
    // Filled by a lambda that runs once, on the first call. The inner lambdas need no capture
    // because build and apply have static storage.
    static const Engine engine = [] {
        Engine e;
        auto inBuild = [](const char *name) { return build.symbol(name); };
        auto inApply = [](const char *name) { return apply.symbol(name); };
        e.apply = rtpatch::FindApplyEntryPoint(inApply);
        e.complete = rtpatch::FindBuildEntryPoints(inBuild, &e) && e.apply != nullptr;
        return e;
    }();
    return engine;
}

// ---- Progress and message functions (no context argument, hence process-wide) ------------

std::vector<uint32_t> g_progress;
uint32_t g_cancelFrom = UINT32_MAX;  // the first value at or above this one cancels

// Stores the value before deciding, so the value that triggers a cancel is the last one in the
// list. With g_cancelFrom at 16384, a report of 16383 answers 0 and one of 16384 answers 1, which
// asks the engine to stop.
int32_t RecordProgress(uint32_t value) {
    g_progress.push_back(value);
    return value >= g_cancelFrom ? 1 : 0;
}

// Message id and a copy of its text, in order of arrival. ApplyLine empties the list first, so it
// describes the latest apply call only.
std::vector<std::pair<uint32_t, std::string>> g_messages;

// Copies the text at once, so nothing here depends on how long the engine keeps its buffer. A null
// text is replaced because building a std::string from null is undefined. The answers are string
// literals and stay valid after the return.
const char *RecordMessage(uint32_t id, const char *text) {
    g_messages.emplace_back(id, text != nullptr ? text : "(null)");
    if (id == rtpatch::kMessageCodePage) return "ANSI";
    if (id == rtpatch::kMessageAnsweredNull) return nullptr;
    return "";
}

// ---- Calls as the pattern library makes them ---------------------------------------------

std::string Utf8(const NolChar *text) {
    // Null turns into an empty string, so callers can test an error string for emptiness without a
    // separate null check.
    return text != nullptr ? U8(WString(text)) : "";
}

// The value -100 marks a step that was not reached. If the header is refused, compare keeps -100
// and a check for 0 fails instead of passing by accident.
struct BuildOutcome {
    int32_t header = -100;
    int32_t compare = -100;
    int32_t close = -100;
    std::vector<std::string> warnings;
    std::string error;
};

// Reads warnings until the channel reports none left. A failing call also ends the loop, so a
// refused channel gives an empty list and not an endless loop.
std::vector<std::string> DrainWarnings(int32_t channel) {
    std::vector<std::string> out;
    rtpatch::WarningRecord record{sizeof(rtpatch::WarningRecord), 0, nullptr};
    while (E().getWarning(channel, &record) == 0 && record.hasWarning != 0) {
        out.push_back(Utf8(record.text));
        // The record is reset in full, size included, because the engine checks the size on each
        // call and the flag and text of the previous warning must not carry over. The old text has
        // already been copied by then.
        record = {sizeof(rtpatch::WarningRecord), 0, nullptr};
    }
    return out;
}

// Makes the plain one-old, one-new call. The path arrays and the record live on this stack frame,
// which is enough because they are needed only during the call.
int32_t Compare(int32_t channel, const WString &diff, const WString &oldPath,
                const WString &newPath, const WString &entry, uint32_t options,
                rtpatch::ProgressFn progress = RecordProgress) {
    const NolChar *oldPaths[] = {oldPath.c_str()};
    const NolChar *newPaths[] = {newPath.c_str()};
    // The fields are the record size, the old count and old paths, then the new count, a zero and
    // the new paths. Both counts are 1 here; BuildCallsRefuseWhatTheyCannotDo passes 0 and 2 to
    // see them refused.
    const rtpatch::SystemsRecord systems{32, 1, oldPaths, 1, 0, newPaths};
    // Apart from the options, the trailing arguments are fixed values the engine accepts. Changing
    // the second -1 to 0 is enough to be refused with code 1.
    return E().compareFiles(channel, progress, diff.c_str(), &systems, entry.c_str(), -1, -1, 0,
                            nullptr, nullptr, 0, 0, options);
}

// Uses the one combination of flags and values that the tests expect to be accepted. The refusal
// table changes them one at a time: 0x20065, 4 in place of 8, or 1 in place of the first 0 each
// give code 6.
int32_t WriteHeader(int32_t channel, const WString &diff) {
    return E().writeHeader(channel, diff.c_str(), 0x20064, 8, 0, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
}

// Runs a whole build on a channel of its own: open, version and format, header, compare, then
// warnings, error text and close. The codes are collected and not asserted, so tests of failing
// builds can use it too.
BuildOutcome Build(const fs::path &oldFile, const fs::path &newFile, const fs::path &diff,
                   const std::string &entry = "a.ptn", uint32_t options = 0x205) {
    BuildOutcome out;
    // Progress is kept per process, so it is emptied here to hold the reports of this build alone.
    g_progress.clear();
    const int32_t channel = E().open();
    EXPECT_GE(channel, 0);
    // This call takes no channel, so the setting is shared by later builds. A test that changes it
    // has to put 500 back.
    E().setPatchVersion(500);
    E().setFormat(channel, 0);
    out.header = WriteHeader(channel, LibPath(diff.string()));
    // A compare without an accepted header would only answer code 4 and hide the header's own
    // code, so it is skipped.
    if (out.header == 0) {
        out.compare = Compare(channel, LibPath(diff.string()), LibPath(oldFile.string()),
                              LibPath(newFile.string()), W(entry), options);
    }
    // Warnings and error text have to be read before the close, because a closed channel is
    // refused with code 2.
    out.warnings = DrainWarnings(channel);
    out.error = Utf8(E().getErrorString(channel));
    out.close = E().close(channel);
    // After the retry answer the channel is still open, and a second close is needed to release
    // it. The result then holds the answer of the second call; a test that needs the first one
    // calls close itself.
    if (out.close == rtpatch::Value(rtpatch::BuildCode::kCloseRetry))
        out.close = E().close(channel);
    return out;
}

// Clears the recorded messages even when the call is refused or gets no message function, so older
// messages are not mistaken for new ones. The converted line is a temporary that lives until the
// call has returned.
int32_t ApplyLine(const std::string &line, rtpatch::MessageFn message = RecordMessage) {
    g_messages.clear();
    return E().apply(W(line).c_str(), message, 0);
}

// Listing takes the -j and -i switches and exactly one quoted path. A folder in front of it is
// refused with code 1.
int32_t List(const fs::path &diff) {
    return ApplyLine(" -NoPathSearch -NOALLOWSPLIT -j -i \"" + U8(LibPath(diff.string())) + "\"");
}

// The folder comes first and the difference file second, both in quotes so that blanks in a path
// do not split it.
int32_t Apply(const fs::path &folder, const fs::path &diff) {
    return ApplyLine(" -NoPathSearch -NOALLOWSPLIT \"" + U8(LibPath(folder.string())) + "\" \"" +
                     U8(LibPath(diff.string())) + "\"");
}

// The texts of message 7 since the last apply call.
std::vector<std::string> EntryMessages() {
    std::vector<std::string> out;
    for (const auto &[id, text] : g_messages) {
        if (id == rtpatch::kMessageEntryName) out.push_back(text);
    }
    return out;
}

// Looks at direct entries only, subfolders included by name. A set makes the comparison
// independent of the order in which the directory is read, and comparing whole sets exposes
// leftover files under unexpected names.
std::set<std::string> Names(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir))
        out.insert(entry.path().filename().string());
    return out;
}

// The same size and seed give the same bytes again, so two separate calls can stand for identical
// files. Each byte is the low 8 bits of one generator value.
std::string Random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto &c : out) c = static_cast<char>(rng());
    return out;
}

// Text-like records with a few edits, a few MB when asked.
std::string Generated(size_t lines, uint32_t seed, bool edited) {
    std::mt19937 rng(seed);
    std::string out;
    for (size_t i = 0; i < lines; ++i) {
        out += "rule " + std::to_string(i) + " host" + std::to_string(rng() % 100000) +
               ".example.com score=" + std::to_string(rng() % 100) + "\n";
        // The insertion draws nothing from the generator, so the edited and unedited texts of one
        // seed share their rule lines and differ only by what is added. Lines go in after i = 17,
        // 5017 and so on: 12 of them for 60000 lines, 1 for 3000.
        if (edited && i % 5000 == 17) out += "inserted line " + std::to_string(i) + "\n";
    }
    return out;
}

// gtest builds a new fixture for each test, so each one works in its own temporary folder. What
// the tests do share is the loaded engine, the patch version and the global progress and message
// state.
class EngineAbi : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so missing libraries give
        // this message and not a call through a null pointer.
        ASSERT_TRUE(E().Complete()) << "engine libraries not found in " << NOL_ENGINE_DIR;
        fs::create_directory(buildDir);
        fs::create_directory(workDir);
        // The cancel test leaves its last threshold behind, and without this reset a later build
        // in the same process would be cancelled as well.
        g_cancelFrom = UINT32_MAX;
    }

    // The build side's joined files and the apply side's copy of the old one.
    void Prepare(const std::string &oldBytes, const std::string &newBytes) {
        // Only the old file goes into the work folder, so a new file found there must come from an
        // apply. An earlier result is not removed here; tests that loop have to do that
        // themselves.
        WriteFile(oldFile, oldBytes);
        WriteFile(newFile, newBytes);
        WriteFile(workOld, oldBytes);
    }

    BuildOutcome BuildDiff(const std::string &entry = "a.ptn", uint32_t options = 0x205) {
        return Build(oldFile, newFile, diff, entry, options);
    }

    // Must stay the first member. Members are initialized in declaration order, and the paths
    // below are built from this folder.
    TempDir dir;
    fs::path buildDir = dir / "build";
    fs::path workDir = dir / "work";
    fs::path oldFile = buildDir / "~ro_old.ptn";
    fs::path newFile = buildDir / "~rn_new.ptn";
    fs::path diff = dir / "update.dif";
    // Has the same file name as the build side's old file, because apply looks in the folder for
    // the name stored in the difference file.
    fs::path workOld = workDir / "~ro_old.ptn";
    fs::path workNew = workDir / "~rn_new.ptn";
};

// ---- Round trips ----------------------------------------------------------------------------

TEST_F(EngineAbi, RoundTripGivesTheNewFileByteForByte) {
    const std::string base = Random(100000, 1);
    // Each entry is a label, then the old and the new contents. Empty files on either side or both
    // are included, as are equal contents and contents with nothing in common.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {"empty", {"", ""}},
        {"from empty", {"", "x"}},
        {"to empty", {"abc", ""}},
        {"tiny", {"abc", "abd"}},
        {"identical", {base, base}},
        {"completely different", {Random(200000, 2), Random(300000, 3)}},
        {"a few MB", {Generated(60000, 4, false), Generated(60000, 4, true)}},
    };
    for (const auto &[name, contents] : cases) {
        SCOPED_TRACE(name);
        Prepare(contents.first, contents.second);
        // The folders are reused from case to case. Without this, a file left by the previous case
        // could pass for the result of this one.
        fs::remove(workNew);
        const BuildOutcome built = BuildDiff();
        ASSERT_EQ(built.compare, 0) << built.error;
        ASSERT_EQ(built.close, 0);
        // The exact listings show that the build leaves no temporary file, either beside the
        // difference file or beside its inputs.
        EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"build", "work", "update.dif"}));
        EXPECT_EQ(Names(buildDir), (std::set<std::string>{"~ro_old.ptn", "~rn_new.ptn"}));

        ASSERT_EQ(Apply(workDir, diff), 0);
        EXPECT_EQ(Names(workDir), (std::set<std::string>{"~ro_old.ptn", "~rn_new.ptn"}));
        // Compared inside EXPECT_TRUE, so a mismatch does not print contents that can run to
        // megabytes of binary data.
        EXPECT_TRUE(ReadFile(workNew) == contents.second);
        EXPECT_TRUE(ReadFile(workOld) == contents.first);
    }
}

TEST_F(EngineAbi, EveryOptionsWordRoundTrips) {
    const std::string oldBytes = Generated(3000, 5, false);
    const std::string newBytes = Generated(3000, 5, true);
    // The accepted words are built from two parts, 5 and 0x200, each present or absent: 0x205 is
    // 0x200 + 5. The bits of 5 count only together, since 1 or 4 alone is refused in the build
    // refusal table.
    for (uint32_t options : {0u, 5u, 0x200u, 0x205u}) {
        SCOPED_TRACE(options);
        Prepare(oldBytes, newBytes);
        fs::remove(workNew);
        const BuildOutcome built = BuildDiff("a.ptn", options);
        ASSERT_EQ(built.compare, 0) << built.error;
        ASSERT_EQ(Apply(workDir, diff), 0);
        EXPECT_TRUE(ReadFile(workNew) == newBytes);
    }
}

TEST_F(EngineAbi, NewFileTakesItsBuildTimeNameEvenOverTheOldOne) {
    // Old and new file have the same name in different folders, so the stored new name equals the
    // old one and apply has to replace the file it has just read.
    const fs::path sameOld = buildDir / "data.bin";
    fs::create_directory(dir / "v2");
    const fs::path sameNew = dir / "v2" / "data.bin";
    WriteFile(sameOld, "version one");
    WriteFile(sameNew, "version two");
    ASSERT_EQ(Build(sameOld, sameNew, diff).compare, 0);
    WriteFile(workDir / "data.bin", "version one");
    ASSERT_EQ(Apply(workDir, diff), 0);
    EXPECT_EQ(ReadFile(workDir / "data.bin"), "version two");
    // One entry remains: the old version is overwritten, with no backup or temporary copy next to
    // it.
    EXPECT_EQ(Names(workDir), (std::set<std::string>{"data.bin"}));
}

// ---- Listing ------------------------------------------------------------------------------

TEST_F(EngineAbi, ListingDeliversTheEntryNameInAnsi) {
    // Pairs the entry name given to the build with the bytes expected from the listing. The
    // accented letters and the euro sign must each arrive as a single byte, E9, 80 and FF as in
    // Windows code page 1252, and not as UTF-8 sequences.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.ptn;b.ptn", "a.ptn;b.ptn"},
        {std::string(255, 'p') + ".ptn", std::string(255, 'p') + ".ptn"},  // 259 characters
        {"é€.ptn;ÿ x.ptn", "\xE9\x80.ptn;\xFF x.ptn"},
        {"", ""},
    };
    Prepare("old", "new");
    for (const auto &[entry, ansi] : cases) {
        SCOPED_TRACE(entry);
        ASSERT_EQ(BuildDiff(entry).compare, 0);
        ASSERT_EQ(List(diff), 0);
        // Comparing with a list of one also proves that the name is delivered exactly once.
        EXPECT_EQ(EntryMessages(), std::vector<std::string>{ansi});
    }
}

// ---- Apply refusals -------------------------------------------------------------------------

TEST_F(EngineAbi, ChangedOldFileIsRefusedAndNothingIsWritten) {
    const std::string oldBytes = Random(50000, 6);
    Prepare(oldBytes, Random(50000, 7));
    ASSERT_EQ(BuildDiff().compare, 0);
    std::string sameSize = oldBytes;
    // Flips a single bit in the middle, so the size still matches and only a check of the contents
    // can notice. The other two variants change the length by one, to 50001 and 49999 bytes.
    sameSize[25000] ^= 1;
    for (const std::string &changed : {sameSize, oldBytes + "x", oldBytes.substr(1)}) {
        WriteFile(workOld, changed);
        EXPECT_EQ(Apply(workDir, diff), 36);
        // The new file must be absent even as a partial result, and the old file must keep its
        // changed contents.
        EXPECT_EQ(Names(workDir), std::set<std::string>{"~ro_old.ptn"});
        EXPECT_TRUE(ReadFile(workOld) == changed);
    }
}

TEST_F(EngineAbi, MissingFilesHaveTheirOwnCodes) {
    Prepare("old", "new");
    ASSERT_EQ(BuildDiff().compare, 0);
    // A missing difference file gives 6 for both apply and listing, while a missing folder or a
    // missing old file gives 4.
    EXPECT_EQ(Apply(workDir, dir / "absent.dif"), 6);
    EXPECT_EQ(List(dir / "absent.dif"), 6);
    EXPECT_EQ(Apply(dir / "no such folder", diff), 4);
    fs::remove(workOld);
    EXPECT_EQ(Apply(workDir, diff), 4);
    EXPECT_TRUE(Names(workDir).empty());
    // A folder where the difference file should be is not a difference file one can read.
    EXPECT_EQ(Apply(workDir, workDir), 7);
}

TEST_F(EngineAbi, DamagedDifferenceFilesAreCorruptAndLeaveNothing) {
    const std::string oldBytes = Generated(2000, 8, false);
    Prepare(oldBytes, Generated(2000, 8, true));
    ASSERT_EQ(BuildDiff("x.ptn").compare, 0);
    const std::string good = ReadFile(diff);
    uint32_t headerSize = 0;
    constexpr size_t kPrefix = nol::diff::kPrefixBytes;
    // The real header size is read from the file, so the positions used below follow the header
    // even if its length changes with the stored names.
    ASSERT_EQ(nol::diff::ReadPrefix(
                  std::span(reinterpret_cast<const uint8_t *>(good.data()), kPrefix), &headerSize),
              nol::diff::ParseStatus::kOk);

    std::vector<std::pair<std::string, std::string>> damaged;
    // The cuts fall inside the prefix, right after it, one byte before the end of the header,
    // exactly at its end and one byte before the end of the file. The last two leave the header
    // whole, so the payload length has to be checked too.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, kPrefix, size_t{headerSize - 1},
                       size_t{headerSize}, good.size() - 1}) {
        damaged.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
    }
    // Magic, header size, options, old size, old hash, new hash, payload checksum, names,
    // header checksum, payload.
    for (size_t at :
         {size_t{0}, size_t{5}, size_t{6}, size_t{7}, size_t{12}, size_t{30}, size_t{50},
          size_t{headerSize - 20}, size_t{headerSize - 5}, size_t{headerSize - 1},
          size_t{headerSize}, headerSize + (good.size() - headerSize) / 2, good.size() - 1}) {
        std::string flipped = good;
        // Changes one bit and keeps the length, so the damage has to be found from the contents
        // alone.
        flipped[at] ^= 0x10;
        damaged.emplace_back("bit flip at " + std::to_string(at), flipped);
    }
    damaged.emplace_back("garbage", Random(3000, 9));
    // Keeps a valid prefix, so reading gets past the magic and the header size before it meets
    // bytes that do not fit.
    damaged.emplace_back("magic then garbage", good.substr(0, kPrefix) + Random(3000, 10));
    damaged.emplace_back("one byte more", good + "!");

    const fs::path bad = dir / "bad.dif";
    for (const auto &[name, bytes] : damaged) {
        SCOPED_TRACE(name);
        WriteFile(bad, bytes);
        // Listing needs only the entry name, yet it must refuse damage in the last payload byte as
        // well, and must do so before it delivers any name.
        EXPECT_EQ(List(bad), 8);
        EXPECT_TRUE(EntryMessages().empty());
        EXPECT_EQ(Apply(workDir, bad), 8);
        EXPECT_EQ(Names(workDir), std::set<std::string>{"~ro_old.ptn"});
        EXPECT_TRUE(ReadFile(workOld) == oldBytes);
    }
}

TEST_F(EngineAbi, NamesThatLeaveTheFolderAreRefused) {
    Prepare("old", "new");
    ASSERT_EQ(BuildDiff().compare, 0);
    // The same file, its new name rewritten to climb out of the folder and resealed.
    const std::string good = ReadFile(diff);
    std::vector<uint8_t> bytes(good.begin(), good.end());
    uint32_t headerSize = 0;
    ASSERT_EQ(nol::diff::ReadPrefix(std::span(bytes).first(nol::diff::kPrefixBytes), &headerSize),
              nol::diff::ParseStatus::kOk);
    nol::diff::DifferenceHeader header;
    ASSERT_EQ(nol::diff::ParseHeader(std::span(bytes).first(headerSize), &header),
              nol::diff::ParseStatus::kOk);
    header.newName = W("..\\escaped.ptn");
    // Encoding the changed header again gives it a matching checksum. The refusal below therefore
    // has to come from the name and not from damage.
    std::vector<uint8_t> hostile = nol::diff::EncodeHeader(header);
    // The payload is copied from where the old header ended. The new header can have another
    // length, as the name grew from 11 to 14 characters, so the old bytes cannot simply be patched
    // in place.
    hostile.insert(hostile.end(), bytes.begin() + headerSize, bytes.end());
    WriteFile(diff, std::string(hostile.begin(), hostile.end()));

    EXPECT_EQ(Apply(workDir, diff), 8);
    // This is where the name would lead when resolved from the work folder, one level up.
    EXPECT_FALSE(fs::exists(dir / "escaped.ptn"));
    EXPECT_EQ(Names(workDir), std::set<std::string>{"~ro_old.ptn"});
}

// ---- Command lines through the library ------------------------------------------------------

TEST_F(EngineAbi, CommandLinesWithBlanksAndMixedCase) {
    const fs::path blankFolder = dir / "my work folder";
    const fs::path blankDiff = dir / "my patch file.dif";
    fs::create_directory(blankFolder);
    Prepare("old content", "new content");
    ASSERT_EQ(Build(oldFile, newFile, blankDiff).compare, 0);
    WriteFile(blankFolder / "~ro_old.ptn", "old content");
    const std::string folder = U8(LibPath(blankFolder.string()));
    const std::string patch = U8(LibPath(blankDiff.string()));

    // Switches are matched without regard to case. The next call adds a tab in front and double
    // blanks between the parts, which must be accepted as well.
    EXPECT_EQ(ApplyLine(" -nopathsearch -NoAllowSplit -J -I \"" + patch + "\""), 0);
    EXPECT_EQ(EntryMessages(), std::vector<std::string>{"a.ptn"});
    EXPECT_EQ(ApplyLine("\t-NOPATHSEARCH  -noallowsplit  \"" + folder + "\"  \"" + patch + "\""),
              0);
    EXPECT_EQ(ReadFile(blankFolder / "~rn_new.ptn"), "new content");

    // Each line breaks one rule of the syntax: missing or unclosed quotes, an unknown switch, one
    // path where apply needs two, two where listing takes one, and a line of more than 5000
    // characters. All of them give code 1.
    for (const std::string &line : {
             " -NoPathSearch -NOALLOWSPLIT -j -i " + patch,    // no quotes
             " -NoPathSearch -NOALLOWSPLIT -j -i \"" + patch,  // missing quote
             " -NoPathSearch -NOALLOWSPLIT -k \"" + folder + "\" \"" + patch + "\"",
             " -NoPathSearch -NOALLOWSPLIT \"" + patch + "\"",  // one path
             " -NoPathSearch -NOALLOWSPLIT -j -i \"" + folder + "\" \"" + patch + "\"",
             " -j -i \"" + std::string(5000, 'x') + "\"",  // overlong
         }) {
        EXPECT_EQ(ApplyLine(line), 1) << line;
    }
    EXPECT_EQ(E().apply(nullptr, RecordMessage, 0), 1);
    // The line itself is a valid listing, so code 1 is due to the missing message function.
    EXPECT_EQ(ApplyLine(" -j -i \"" + patch + "\"", nullptr), 1);
}

// ---- Build side ---------------------------------------------------------------------------

TEST_F(EngineAbi, ProgressRunsFromZeroToCompleteWithoutGoingBack) {
    Prepare(Generated(40000, 11, false), Generated(40000, 11, true));
    ASSERT_EQ(BuildDiff().compare, 0);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.front(), 0u);
    EXPECT_EQ(g_progress.back(), 32768u);
    // Sorted order allows repeated values, so a build that reported only 0 and 32768 would pass up
    // to here. The next check therefore asks for at least four different values.
    EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));
    EXPECT_GT(std::set<uint32_t>(g_progress.begin(), g_progress.end()).size(), 3u);
}

TEST_F(EngineAbi, CancelFromProgressLeavesNoDifferenceFile) {
    Prepare(Generated(40000, 12, false), Generated(40000, 12, true));
    // Covers a cancel at the very first report, at the first one above zero, halfway, and at the
    // final 32768, when the work is finished but must still be discarded.
    for (uint32_t cancelFrom : {0u, 1u, 16384u, 32768u}) {
        SCOPED_TRACE(cancelFrom);
        g_cancelFrom = cancelFrom;
        const BuildOutcome built = BuildDiff();
        EXPECT_EQ(built.compare, -3);
        // A cancelled compare does not spoil the channel: it closes normally, and the listings
        // below show that the temporary file is gone as well.
        EXPECT_EQ(built.close, 0);
        // Holds because the reporting function stores a value before it answers, so the last entry
        // is the one that caused the cancel.
        EXPECT_GE(g_progress.back(), cancelFrom);
        EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"build", "work"}));
        EXPECT_EQ(Names(buildDir), (std::set<std::string>{"~ro_old.ptn", "~rn_new.ptn"}));
    }
}

TEST_F(EngineAbi, CloseRenamesTheFinishedFileIntoPlace) {
    const std::string same = Generated(1000, 15, false);
    // Equal contents make the compare succeed with a warning, so the warning can be read while the
    // channel is still open.
    Prepare(same, same);
    const WString diffPath = LibPath(diff.string());
    const int32_t channel = E().open();
    ASSERT_EQ(WriteHeader(channel, diffPath), 0);
    ASSERT_EQ(Compare(channel, diffPath, LibPath(oldFile.string()), LibPath(newFile.string()),
                      W("e"), 0x205),
              0);
    // After a successful compare the error string is null and not an empty text.
    EXPECT_EQ(E().getErrorString(channel), nullptr);
    // The finished data still has its temporary name at this point. Only the close makes it
    // visible under the requested one.
    EXPECT_FALSE(fs::exists(diff));
    ASSERT_EQ(Names(dir.path()).size(), 3u);  // build, work and the file under its temporary name
    EXPECT_EQ(DrainWarnings(channel),
              std::vector<std::string>{"The new file is identical to the old file."});
    EXPECT_EQ(E().close(channel), 0);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"build", "work", "update.dif"}));
    EXPECT_EQ(List(diff), 0);
}

TEST_F(EngineAbi, CloseOffersOneRetryWhenTheRenameFails) {
    Prepare("old", "new");
    // Calls the engine directly from here on, because Build would repeat the close and hide the
    // first answer.
    fs::create_directory(diff);  // the target cannot be replaced
    const WString diffPath = LibPath(diff.string());
    const int32_t channel = E().open();
    ASSERT_EQ(WriteHeader(channel, diffPath), 0);
    ASSERT_EQ(Compare(channel, diffPath, LibPath(oldFile.string()), LibPath(newFile.string()),
                      W("e"), 0x205),
              0);
    // The first failure leaves the channel open with its error text readable, so the caller can
    // clear the obstacle and close again. The second failure gives up with 35 and releases the
    // channel, which is why the third call finds it unknown.
    EXPECT_EQ(E().close(channel), -2);
    EXPECT_FALSE(Utf8(E().getErrorString(channel)).empty());
    EXPECT_EQ(E().close(channel), 35);
    EXPECT_EQ(E().close(channel), 2);  // now closed
    EXPECT_TRUE(fs::is_directory(diff));
    // The temporary file is removed once the close gives up, and the folder in the way is left
    // alone.
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"build", "work", "update.dif"}));
}

TEST_F(EngineAbi, WarningsDescribeUnusualCompares) {
    struct Case {
        std::string oldBytes;
        std::string newBytes;
        std::string start;  // the warning expected, or its beginning and end
        std::string end;
    };
    // Random data shares nothing and does not compress, so the last pair yields a difference
    // larger than its 20000-byte new file. The exact size is not fixed, so only the text around it
    // is compared.
    const std::vector<Case> cases = {
        {Random(1000, 12) + "same", Random(1000, 12) + "same",
         "The new file is identical to the old file.", ""},
        {"something", "", "The new file is empty.", ""},
        {"", "x", "The old file is empty; the difference carries the whole new file.", ""},
        {Random(20000, 13), Random(20000, 14), "The difference (",
         " bytes) is not smaller than the new file (20000 bytes)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        Prepare(c.oldBytes, c.newBytes);
        const BuildOutcome built = BuildDiff();
        ASSERT_EQ(built.compare, 0);
        // One matching warning is enough, since a compare may report others beside it.
        EXPECT_TRUE(
            std::any_of(built.warnings.begin(), built.warnings.end(), [&](const std::string &w) {
                // The length check comes first: it keeps the subtraction below from wrapping
                // around and stops start and end from matching overlapping text. The rfind call
                // with position 0 matches only at the beginning.
                return w.size() >= c.start.size() + c.end.size() && w.rfind(c.start, 0) == 0 &&
                       w.compare(w.size() - c.end.size(), c.end.size(), c.end) == 0;
            }));
    }
}

// The function gets a freshly opened channel and returns the code under test. It answers -100,
// which no case expects, when one of its own preparing steps fails.
struct BuildRefusal {
    const char *name;
    std::function<int32_t(int32_t channel, const WString &diff, const WString &oldPath,
                          const WString &newPath)>
        call;
    int32_t expected;
    bool leavesDifference = false;  // an earlier call in the case succeeded
};

TEST_F(EngineAbi, BuildCallsRefuseWhatTheyCannotDo) {
    Prepare("old", "new");
    const auto compare = [](uint32_t oldCount, uint32_t newCount) {
        // Captures the counts by value, because the returned function runs long after the outer
        // call has ended.
        return [=](int32_t ch, const WString &d, const WString &o, const WString &n) {
            // Two entries are supplied whatever the count says, so a count of 2 still points at
            // valid paths and is refused for the count itself.
            const NolChar *oldPaths[] = {o.c_str(), o.c_str()};
            const NolChar *newPaths[] = {n.c_str(), n.c_str()};
            const rtpatch::SystemsRecord systems{32, oldCount, oldPaths, newCount, 0, newPaths};
            if (WriteHeader(ch, d) != 0) return -100;
            return E().compareFiles(ch, nullptr, d.c_str(), &systems, W("e").c_str(), -1, -1, 0,
                                    nullptr, nullptr, 0, 0, 0x205);
        };
    };
    const auto withOptions = [](uint32_t options) {
        return [=](int32_t ch, const WString &d, const WString &o, const WString &n) {
            if (WriteHeader(ch, d) != 0) return -100;
            return Compare(ch, d, o, n, W("e"), options, nullptr);
        };
    };
    const auto header = [](uint32_t flags, uint32_t value8, uint32_t value0, void *reserved) {
        return [=](int32_t ch, const WString &d, const WString &, const WString &) {
            return E().writeHeader(ch, d.c_str(), flags, value8, value0, nullptr, nullptr, reserved,
                                   nullptr, nullptr);
        };
    };
    // Only its address matters, as a pointer that is not null. It has to outlive the loop that
    // runs the cases.
    int anything = 0;
    const std::vector<BuildRefusal> cases = {
        {"header flags", header(0x20065, 8, 0, nullptr), 6},
        {"header value 8", header(0x20064, 4, 0, nullptr), 6},
        {"header value 0", header(0x20064, 8, 1, nullptr), 6},
        {"header reserved pointer", header(0x20064, 8, 0, &anything), 1},
        {"header without path",
         [](int32_t ch, const WString &, const WString &, const WString &) {
             return E().writeHeader(ch, nullptr, 0x20064, 8, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
         },
         1},
        {"second header",
         [](int32_t ch, const WString &d, const WString &, const WString &) {
             WriteHeader(ch, d);
             return WriteHeader(ch, d);
         },
         4},
        {"patch version",
         [](int32_t ch, const WString &d, const WString &, const WString &) {
             // The refused version must also make the following header fail with 6. The value 500
             // is restored before returning, because the setting is not tied to the channel and
             // would break the cases after this one.
             const int32_t set = E().setPatchVersion(499);
             const int32_t code = WriteHeader(ch, d);
             E().setPatchVersion(500);
             return set == 6 ? code : -100;
         },
         6},
        {"format",
         [](int32_t ch, const WString &, const WString &, const WString &) {
             return E().setFormat(ch, 1);
         },
         6},
        {"compare before header",
         [](int32_t ch, const WString &d, const WString &o, const WString &n) {
             return Compare(ch, d, o, n, W("e"), 0x205, nullptr);
         },
         4},
        {"second compare",
         [](int32_t ch, const WString &d, const WString &o, const WString &n) {
             WriteHeader(ch, d);
             // This compare succeeds, so the refused second one must not destroy its result: the
             // close still puts the difference file in place.
             Compare(ch, d, o, n, W("e"), 0x205, nullptr);
             return Compare(ch, d, o, n, W("e"), 0x205, nullptr);
         },
         4, true},
        {"no old file", compare(0, 1), 5},
        {"two old files", compare(2, 1), 5},
        {"no new file", compare(1, 0), 5},
        {"two new files", compare(1, 2), 5},
        {"option bit 1", withOptions(1), 7},
        {"option bit 4", withOptions(4), 7},
        {"option 0x100", withOptions(0x100), 7},
        {"reserved compare argument",
         [](int32_t ch, const WString &d, const WString &o, const WString &n) {
             const NolChar *oldPaths[] = {o.c_str()};
             const NolChar *newPaths[] = {n.c_str()};
             const rtpatch::SystemsRecord systems{32, 1, oldPaths, 1, 0, newPaths};
             WriteHeader(ch, d);
             // The options word 0 is accepted elsewhere, so the refusal is due to the changed
             // argument, a 0 where the second -1 belongs.
             return E().compareFiles(ch, nullptr, d.c_str(), &systems, W("e").c_str(), -1, 0, 0,
                                     nullptr, nullptr, 0, 0, 0);
         },
         1},
        {"record size",
         [](int32_t ch, const WString &d, const WString &o, const WString &n) {
             const NolChar *oldPaths[] = {o.c_str()};
             const NolChar *newPaths[] = {n.c_str()};
             // Gives 24 as the record size where 32 is expected; the rest of the record is valid.
             const rtpatch::SystemsRecord systems{24, 1, oldPaths, 1, 0, newPaths};
             WriteHeader(ch, d);
             return E().compareFiles(ch, nullptr, d.c_str(), &systems, W("e").c_str(), -1, -1, 0,
                                     nullptr, nullptr, 0, 0, 0);
         },
         1},
        {"other difference path",
         [](int32_t ch, const WString &d, const WString &o, const WString &n) {
             WriteHeader(ch, d);
             // The compare has to name the same difference file as the header call on its channel.
             // One added character is refused.
             return Compare(ch, d + W("x"), o, n, W("e"), 0x205, nullptr);
         },
         1},
        {"old file missing",
         [](int32_t ch, const WString &d, const WString &o, const WString &n) {
             WriteHeader(ch, d);
             return Compare(ch, d, o + W(".absent"), n, W("e"), 0x205, nullptr);
         },
         3},
        {"new file is a folder",
         [&](int32_t ch, const WString &d, const WString &o, const WString &) {
             WriteHeader(ch, d);
             return Compare(ch, d, o, LibPath(workDir.string()), W("e"), 0x205, nullptr);
         },
         3},
        {"folder of the difference file missing",
         [&](int32_t ch, const WString &, const WString &o, const WString &n) {
             // The answer of the header call is ignored here; code 15 is expected from the
             // compare.
             const WString d = LibPath((dir / "absent" / "update.dif").string());
             WriteHeader(ch, d);
             return Compare(ch, d, o, n, W("e"), 0x205, nullptr);
         },
         15},
        {"entry name too long",
         [](int32_t ch, const WString &d, const WString &o, const WString &n) {
             WriteHeader(ch, d);
             return Compare(ch, d, o, n, WString(40000, 'e'), 0x205, nullptr);
         },
         10},
        {"warning record size",
         [](int32_t ch, const WString &, const WString &, const WString &) {
             rtpatch::WarningRecord record{8, 0, nullptr};
             return E().getWarning(ch, &record);
         },
         1},
    };
    const WString oldPath = LibPath(oldFile.string());
    const WString newPath = LibPath(newFile.string());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t channel = E().open();
        ASSERT_GE(channel, 0);
        EXPECT_EQ(c.call(channel, LibPath(diff.string()), oldPath, newPath), c.expected);
        // The refused warning call is the one case excused from having an error text. The name is
        // wrapped in a std::string so that the text is compared and not the pointer.
        if (std::string(c.name) != "warning record size") {
            EXPECT_FALSE(Utf8(E().getErrorString(channel)).empty());
        }
        // A refused call leaves the channel usable enough to close at the first attempt, with no
        // temporary file left over.
        EXPECT_EQ(E().close(channel), 0);
        EXPECT_EQ(fs::exists(diff), c.leavesDifference);
        // Removes the file of a case that did leave one, so the next case starts without it.
        // Removing an absent file is not an error here.
        fs::remove(diff);
        EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"build", "work"}));
    }
}

TEST_F(EngineAbi, UnknownChannelsAreRefused) {
    for (int32_t channel : {-1, 64, 1000}) {
        SCOPED_TRACE(channel);
        // The size is right for this record, so the answer 2 is about the channel and not the code
        // 1 that a wrong size gives.
        rtpatch::WarningRecord record{16, 0, nullptr};
        EXPECT_EQ(E().setFormat(channel, 0), 2);
        EXPECT_EQ(WriteHeader(channel, W("x.dif")), 2);
        EXPECT_EQ(Compare(channel, W("x.dif"), W("a"), W("b"), W("e"), 0x205), 2);
        EXPECT_EQ(E().getWarning(channel, &record), 2);
        // Error text is available even for a channel that does not exist, so a caller can report
        // the failure in the usual way.
        EXPECT_FALSE(Utf8(E().getErrorString(channel)).empty());
        EXPECT_EQ(E().close(channel), 2);
    }
}

TEST_F(EngineAbi, ChannelsAreIndependent) {
    std::vector<int32_t> channels;
    // Opens channels until the engine answers -1. The count comes to 64 only if earlier tests in
    // this process closed theirs, so a test that leaks a channel shows up here.
    for (int32_t channel = E().open(); channel != -1; channel = E().open()) {
        channels.push_back(channel);
        // Ends the test if the engine keeps handing out channels, which would otherwise make this
        // loop endless.
        ASSERT_LE(channels.size(), 64u);
    }
    EXPECT_EQ(channels.size(), 64u);
    EXPECT_EQ(std::set<int32_t>(channels.begin(), channels.end()).size(), 64u);
    // Every slot is in use now, so they must be released before the builds below can open theirs.
    for (int32_t channel : channels) EXPECT_EQ(E().close(channel), 0);

    // Two builds interleaved on two channels.
    Prepare("one", "two");
    const fs::path diffA = dir / "a.dif";
    const fs::path diffB = dir / "b.dif";
    const int32_t a = E().open();
    const int32_t b = E().open();
    ASSERT_NE(a, b);
    const WString o = LibPath(oldFile.string());
    const WString n = LibPath(newFile.string());
    ASSERT_EQ(WriteHeader(a, LibPath(diffA.string())), 0);
    ASSERT_EQ(WriteHeader(b, LibPath(diffB.string())), 0);
    // The compares run in the opposite order to the headers and with different options, so state
    // shared between the channels would mix up paths, options or entry names. The listings at the
    // end check that each file kept its own name.
    ASSERT_EQ(Compare(b, LibPath(diffB.string()), o, n, W("b.ptn"), 0), 0);
    ASSERT_EQ(Compare(a, LibPath(diffA.string()), o, n, W("a.ptn"), 0x205), 0);
    EXPECT_EQ(E().close(a), 0);
    EXPECT_EQ(E().close(b), 0);
    ASSERT_EQ(List(diffA), 0);
    EXPECT_EQ(EntryMessages(), std::vector<std::string>{"a.ptn"});
    ASSERT_EQ(List(diffB), 0);
    EXPECT_EQ(EntryMessages(), std::vector<std::string>{"b.ptn"});
}

}  // namespace
