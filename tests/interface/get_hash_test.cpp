// NolGetHash end to end through the exported interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include "nolpatch/nolpatch.h"
#include "support/callback_recorder.h"
#include "support/pattern_files.h"
#include "support/temp_dir.h"
#include "support/wide.h"

namespace nol {
namespace {

using test::CallbackRecorder;
using test::LibPath;
using test::TempDir;
using test::U8;
using test::WString;

// Gives a test a fresh directory with a "set" folder for input and an empty "temp" folder that the
// library works in. Hash prepares the output buffer and runs the call, and the recorder keeps the
// events it sends. The recorder adds up over several calls, so a test clears it, or reads its
// lines early, before it looks at the next call.
class GetHash : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(dir / "temp");
        std::filesystem::create_directory(dir / "set");
    }
    WString P(const std::string &relative) const {
        return LibPath((dir.path() / relative).string());
    }
    // The array is larger than the usual bufLen of 17, so a write past bufLen lands inside it and
    // can be seen. bufLen must stay at or below 40.
    int32_t Hash(const std::string &system, std::array<char, 40> *buf, int32_t bufLen = 17,
                 bool withCallback = true) {
        // The filler is not zero, so a zero byte found later was written by the library.
        buf->fill('\x7f');
        // The strings made by P live until the end of this statement, which keeps both pointers
        // valid during the call.
        return NolGetHash(P(system).c_str(), P("temp").c_str(), buf->data(), bufLen,
                          withCallback ? &CallbackRecorder::Callback : nullptr, &rec, 0, 0);
    }
    bool TempIsEmpty() const { return std::filesystem::is_empty(dir / "temp"); }

    TempDir dir;
    CallbackRecorder rec;
};

TEST_F(GetHash, SingleFileListingAndSequence) {
    test::WritePatternFile(dir / "set" / "a.ptn", "xy");
    std::array<char, 40> buf;
    ASSERT_EQ(Hash("set/a.ptn", &buf), ERR_SUCCESS);
    // A hash sends log lines and no start, progress or end command.
    for (const auto &e : rec.events) EXPECT_EQ(e.cmd, static_cast<uint32_t>(CMD_LOG));
    const auto lines = rec.Lines();
    ASSERT_GE(lines.size(), 3u);
    // rfind with position 0 is a prefix test; what follows "callback(" is not compared.
    EXPECT_EQ(lines[0].rfind("start to get system [" + U8(P("set/a.ptn")) + "] hash, temp(" +
                                 U8(P("temp")) + "), callback(",
                             0),
              0u);
    EXPECT_EQ(lines[1], "source file(s): " + U8(P("set/a.ptn")));
    EXPECT_EQ(lines.back(), "successfully get system hash.");
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(GetHash, DigestIgnoresOrderAndAsciiCaseOfNames) {
    std::filesystem::create_directory(dir / "other");
    // Compared by bytes, "Senders" comes before "rules"; ignoring case it comes after, as in the
    // upper-case set. The digests agree only if both sets are taken in the same order.
    const std::pair<const char *, const char *> files[] = {
        {"rules.ptn", "rule one\n"}, {"Senders.ptn", "spam@example.com\n"}, {"urls.ptn", ""}};
    for (const auto &[name, content] : files) test::WritePatternFile(dir / "set" / name, content);
    // The same files under other ASCII case, written in another order.
    for (auto it = std::rbegin(files); it != std::rend(files); ++it) {
        std::string upper = it->first;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        test::WritePatternFile(dir / "other" / upper, it->second);
    }
    std::array<char, 40> first, second;
    ASSERT_EQ(Hash("set", &first), ERR_SUCCESS);
    const auto lines = rec.Lines(LOG_INFO);
    EXPECT_EQ(lines[1].rfind("source file(s): ", 0), 0u);
    // Further files are listed under the first one, indented by the width of "source file(s): ".
    EXPECT_EQ(lines[2].rfind("                " + U8(P("set")), 0), 0u);
    EXPECT_EQ(lines[3].rfind("                " + U8(P("set")), 0), 0u);
    ASSERT_EQ(Hash("other", &second), ERR_SUCCESS);
    // The whole arrays can be compared because both carry the same filler after byte 16.
    EXPECT_EQ(first, second);
    // Content matters.
    test::WritePatternFile(dir / "other" / "URLS.PTN", "x");
    ASSERT_EQ(Hash("other", &second), ERR_SUCCESS);
    EXPECT_NE(first, second);
}

TEST_F(GetHash, BufferLengthAndZeroFill) {
    // Find content whose digest has no zero byte (most do).
    std::array<char, 40> buf;
    for (int i = 0;; ++i) {
        test::WritePatternFile(dir / "set" / "a.ptn", "content " + std::to_string(i));
        ASSERT_EQ(Hash("set", &buf, 17), ERR_SUCCESS);
        // find returns the end of the 16 digest bytes when none of them is zero.
        if (std::find(buf.begin(), buf.begin() + 16, '\0') == buf.begin() + 16) break;
        // Ends the search with a failure instead of looping forever.
        ASSERT_LT(i, 100);
    }
    const std::array<char, 40> digest = buf;
    EXPECT_EQ(buf[16], '\0');
    EXPECT_EQ(buf[17], '\x7f');  // nothing written past bufLen

    rec.events.clear();
    // One byte short: 16 digest bytes need a terminating zero after them.
    EXPECT_EQ(Hash("set", &buf, 16), ERR_GENERIC);
    EXPECT_TRUE(rec.HasLine("Buffer is too short. Currently 16, need 17.", LOG_ERROR));
    EXPECT_EQ(rec.Lines().back(), "Generic ZIM library error");
    EXPECT_TRUE(TempIsEmpty());

    ASSERT_EQ(Hash("set", &buf, 40), ERR_SUCCESS);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 16, digest.begin()));
    // With a length of 40 the 24 bytes from 16 to 39 are all cleared, not just the terminator.
    EXPECT_TRUE(std::all_of(buf.begin() + 16, buf.end(), [](char c) { return c == 0; }));

    // Without a callback: same code and digest, no line.
    ASSERT_EQ(Hash("set", &buf, 17, false), ERR_SUCCESS);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 17, digest.begin()));
}

TEST_F(GetHash, CorruptPatternFileCleansTheTemporaryFolder) {
    test::WritePatternFile(dir / "set" / "a.ptn", "good");
    test::WritePatternFile(dir / "set" / "b.ptn", "good too");
    // Written raw, not as a pattern file. Two valid files stand beside it, so work on them may
    // already have begun when this one is refused.
    test::WriteFile(dir / "set" / "c.ptn", std::string(2000, '\x01'));
    std::array<char, 40> buf;
    EXPECT_EQ(Hash("set", &buf), ERR_SOURCE_NOT_VALID);
    EXPECT_EQ(rec.Lines().back(), "Source file not valid");
    EXPECT_TRUE(TempIsEmpty());
    rec.events.clear();
    EXPECT_EQ(Hash("set", &buf, 17, false), ERR_SOURCE_NOT_VALID);
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(GetHash, EmptyFolderAndBadNames) {
    std::array<char, 40> buf;
    EXPECT_EQ(Hash("set", &buf), ERR_BAD_PARAMETERS);
    EXPECT_EQ(rec.Lines().back(),
              "Parse old system [" + U8(P("set")) + "] failed or there is no file specified.");
    rec.events.clear();
    // The content is valid, so the comma in the name is what gets the file refused.
    test::WritePatternFile(dir / "set" / "a,b.ptn", "x");
    EXPECT_EQ(Hash("set", &buf), ERR_SOURCE_NOT_VALID);
    EXPECT_EQ(rec.Lines().back(), "source file name (" + U8(P("set/a,b.ptn")) + ") is invalid.");
}

}  // namespace
}  // namespace nol
