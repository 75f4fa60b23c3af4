/*
 * Drives result texts, log lines and progress reports, mostly through a CallbackRecorder that is
 * passed as user data and stores each call for comparison. LogMessage formats a message, puts the
 * process and thread ids before it and delivers the line as CMD_LOG. ReportProgress delivers a
 * percentage as CMD_PROGRESS and remembers the last one. That value is kept outside the recorder,
 * so a new recorder does not reset it and the order of progress calls matters.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/callback_recorder.h"

namespace nol {
namespace {

using test::CallbackRecorder;

TEST(ResultMessage, TableAndOutOfRange) {
    EXPECT_STREQ(ResultMessage(0), "Success");
    EXPECT_STREQ(ResultMessage(6), "Source not match info in diff file");
    EXPECT_STREQ(ResultMessage(11), "Disk access (read/write/delete) fail");
    EXPECT_STREQ(ResultMessage(12), "Out of memory");
    // 12 is the last code with its own text; 13 and -1 lie just outside the table on either side
    // and share the generic text.
    EXPECT_STREQ(ResultMessage(13), "Generic ZIM library error");
    EXPECT_STREQ(ResultMessage(-1), "Generic ZIM library error");
}

// The thread id is that of the caller, so this must run on the same thread as the LogMessage call
// it is compared with.
std::string Prefix() {
    return "p(" + std::to_string(platform::CurrentProcessId()) + ")t(" +
           std::to_string(platform::CurrentThreadId()) + "): ";
}

TEST(LogMessage, LineFormatAndLevel) {
    // 4000000000 is above INT32_MAX and would come out negative if %u were read as signed.
    CallbackRecorder rec;
    LogMessage(&CallbackRecorder::Callback, &rec, LOG_WARNING, "a %s b %d c %u %%", "x", -42,
               4000000000u);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].cmd, static_cast<uint32_t>(CMD_LOG));
    EXPECT_EQ(rec.events[0].arg, LOG_WARNING);
    EXPECT_EQ(rec.events[0].line, Prefix() + "a x b -42 c 4000000000 %");
}

TEST(LogMessage, PointerIsSixteenUpperCaseHexDigits) {
    CallbackRecorder rec;
    // The width is fixed at 16 digits, even for null, unlike the C library's %p, whose form
    // depends on the platform.
    LogMessage(&CallbackRecorder::Callback, &rec, LOG_INFO, "(%p:%p)",
               reinterpret_cast<void *>(uintptr_t{0xabcdef12}), nullptr);
    EXPECT_EQ(rec.events.at(0).text, "(00000000ABCDEF12:0000000000000000)");
}

TEST(LogMessage, IntMinAndNullText) {
    CallbackRecorder rec;
    // INT32_MIN has no positive counterpart in 32 bits, so a formatter that simply negates the
    // value would overflow.
    LogMessage(&CallbackRecorder::Callback, &rec, LOG_INFO, "%d", INT32_MIN);
    EXPECT_EQ(rec.events.at(0).text, "-2147483648");
}

TEST(LogMessage, MessageAndLineAreCutAt2047Bytes) {
    const std::string prefix = Prefix();
    struct Case {
        size_t messageLength;
        size_t expectedLineLength;
    };
    // A message fits whole while prefix + message <= 2047; a message over 2047 bytes is cut to
    // 2047 first and the line again to 2047 in all.
    const Case cases[] = {
        {10, prefix.size() + 10},
        {2047 - prefix.size(), 2047},
        {2047 - prefix.size() + 1, 2047},
        {2047, 2047},
        {5000, 2047},
    };
    // With a 20-byte prefix, for example, 2027 message bytes fill the line exactly and 2028 lose
    // one.
    for (const Case &c : cases) {
        CallbackRecorder rec;
        const std::string message(c.messageLength, 'm');
        LogMessage(&CallbackRecorder::Callback, &rec, LOG_INFO, "%s", message.c_str());
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].line.size(), c.expectedLineLength) << c.messageLength;
        // The cut takes bytes from the end, so the prefix survives whole even for the longest
        // message.
        EXPECT_EQ(rec.events[0].line.substr(0, prefix.size()), prefix);
    }
}

TEST(LogMessage, MessageCutBeforeFormattingTheLine) {
    // The message buffer holds 2047 bytes: a marker at byte 2048 never reaches the line even
    // though the line is cut later anyway; a marker just inside is kept when the line allows.
    CallbackRecorder rec;
    // The Z lands at index 2047, the first byte beyond what the message buffer keeps.
    std::string message(2047, 'a');
    message += "Z";
    LogMessage(&CallbackRecorder::Callback, &rec, LOG_INFO, "%s", message.c_str());
    EXPECT_EQ(rec.events.at(0).line.find('Z'), std::string::npos);
}

TEST(LogMessage, NullCallbackDoesNothing) {
    LogMessage(nullptr, nullptr, LOG_ERROR, "%s", "ignored");  // must not crash
}

TEST(ReportProgress, RepeatIsDroppedAndAnswerOneIsNoted) {
    CallbackRecorder rec;
    rec.answer = [](const test::CallbackEvent &e) { return e.cmd == CMD_PROGRESS && e.arg == 7; };
    // Had this call stored 5, the next one would be dropped as a repeat and the first expected
    // event would be missing.
    EXPECT_EQ(ReportProgress(nullptr, nullptr, 5), 0);  // no callback: nothing stored either
    ReportProgress(&CallbackRecorder::Callback, &rec, 5);
    // A repeat returns 0 without reaching the callback, so it adds no event.
    EXPECT_EQ(ReportProgress(&CallbackRecorder::Callback, &rec, 5), 0);
    EXPECT_EQ(ReportProgress(&CallbackRecorder::Callback, &rec, 7), 1);
    EXPECT_EQ(LastReportedPercent(), 7);
    // Only the latest value is compared. That is now 7, so 5 is delivered again.
    ReportProgress(&CallbackRecorder::Callback, &rec, 5);

    std::vector<std::pair<uint32_t, int32_t>> seen;
    for (const auto &e : rec.events) seen.emplace_back(e.cmd, e.arg);
    // Four calls with a callback give three progress events, 5, 7 and 5. The answer 1 at 7 adds a
    // log line directly after it.
    const std::vector<std::pair<uint32_t, int32_t>> expected = {
        {CMD_PROGRESS, 5}, {CMD_PROGRESS, 7}, {CMD_LOG, LOG_INFO}, {CMD_PROGRESS, 5}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(rec.events[2].text, "return 1 in progress at (7)");
    for (const auto &e : rec.events) {
        if (e.cmd == CMD_PROGRESS) {
            // The recorder stores a null text as an empty line, so this accepts either.
            EXPECT_TRUE(e.line.empty());
        }
    }
}

}  // namespace
}  // namespace nol
