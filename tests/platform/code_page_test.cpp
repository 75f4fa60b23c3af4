// UTF-16 <-> Windows-1252, with the conventions of WideCharToMultiByte / MultiByteToWideChar.
#if !defined(_WIN32)
#include <iconv.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace nol::platform {
namespace {

// Converts in two calls: a null target of size 0 asks for the length, then the buffer is filled. A
// refused conversion gives 0 both times and so an empty string, and a count of 0 is itself
// refused, so pass non-empty text.
std::string ToAnsi(uint32_t flags, std::basic_string_view<NolChar> text) {
    const int count = static_cast<int>(text.size());
    const int needed = WideToAnsi(flags, text.data(), count, nullptr, 0);
    std::string out(static_cast<size_t>(needed), '\0');
    const int written = WideToAnsi(flags, text.data(), count, out.data(), needed);
    EXPECT_EQ(written, needed) << "the size query and the conversion agree";
    return out;
}

TEST(CodePageTest, WideToAnsiMapsThroughWindows1252) {
    const struct {
        std::basic_string_view<NolChar> text;
        uint32_t flags;
        std::string expected;
    } cases[] = {
        {NOL_TEXT("plain ASCII"), 0, "plain ASCII"},
        {NOL_TEXT("\u20AC"), 0, "\x80"},
        {NOL_TEXT("\u00E9\u00A0\u00FF"), 0, "\xE9\xA0\xFF"},
        {NOL_TEXT("\u201A\u0192\u2122\u0178"), 0, "\x82\x83\x99\x9F"},
        {NOL_TEXT("\u0081\u008D\u008F\u0090\u009D"), 0, "\x81\x8D\x8F\x90\x9D"},
        {NOL_TEXT("\u0080"), 0, "?"},  // 0x80 is the euro sign, not U+0080
        {NOL_TEXT("\u4E2D"), 0, "?"},
        // One default character per UTF-16 unit, as Windows writes it: two for a surrogate pair.
        {NOL_TEXT("\U0001D11E"), 0, "??"},
        {NOL_TEXT("\U0001D11E"), kCompositeCheck, "??"},
        {NOL_TEXT("a\U0001F600\u00E9"), 0, "a??\xE9"},
        {NOL_TEXT("\xD800x"), 0, "?x"},
        {NOL_TEXT("x\xDC00"), 0, "x?"},
        // The default character, never a best-fit look-alike (U+0301 alone is not 0xB4).
        {NOL_TEXT("e\u0301"), 0, "e?"},
        {NOL_TEXT("\u0113\u2264\u0131"), 0, "???"},
        {NOL_TEXT("e\u0301"), kCompositeCheck, "\xE9"},
        {NOL_TEXT("S\u030C"), kCompositeCheck, "\x8A"},
        {NOL_TEXT("y\u0308"), kCompositeCheck, "\xFF"},
        {NOL_TEXT("Y\u0308"), kCompositeCheck, "\x9F"},
        {NOL_TEXT("A\u030Ac\u0327N\u0303"), kCompositeCheck, "\xC5\xE7\xD1"},
        {NOL_TEXT("q\u0301"), kCompositeCheck, "q?"},  // no precombined letter in 1252
        {NOL_TEXT("e\u0304"), kCompositeCheck, "e?"},  // U+0113 exists, but not in 1252
        {NOL_TEXT("e\u0301\u0301"), kCompositeCheck, "\xE9?"},
        {NOL_TEXT("\u0301e"), kCompositeCheck, "?e"},
    };
    for (const auto &c : cases) {
        // The rows have no names, so the trace gives the row's index. This works because the loop
        // variable is a reference into the array.
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(ToAnsi(c.flags, c.text), c.expected);
    }
}

TEST(CodePageTest, NulTerminatedSourceIncludesTheNul) {
    // Filled with a marker so that the check below can see that the byte after the NUL was not
    // touched.
    char out[8] = "#######";
    // A count of -1 means up to and including the NUL, so "ab" takes 3.
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("ab"), -1, nullptr, 0), 3);
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("ab"), -1, out, 8), 3);
    // The explicit length of 4 keeps the embedded NUL and the untouched marker in the comparison.
    EXPECT_EQ(std::string(out, 4), std::string("ab\0#", 4));

    NolChar wide[8];
    EXPECT_EQ(AnsiToWide("\x80z", -1, nullptr, 0), 3);
    EXPECT_EQ(AnsiToWide("\x80z", -1, wide, 8), 3);
    EXPECT_EQ(String(wide, 3), String(NOL_TEXT("\u20ACz\0"), 3));
}

TEST(CodePageTest, TooSmallTargetFailsWithInsufficientBuffer) {
    char out[3];
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("abc"), 3, out, 2), 0);
    EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
    // An exact fit succeeds: with an explicit count no NUL is added, so no room is needed for one.
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("abc"), 3, out, 3), 3);

    // Precombining makes the output shorter than the source.
    EXPECT_EQ(WideToAnsi(kCompositeCheck, NOL_TEXT("e\u0301"), 2, out, 1), 1);
    EXPECT_EQ(out[0], '\xE9');

    NolChar wide[3];
    EXPECT_EQ(AnsiToWide("abc", 3, wide, 2), 0);
    EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
}

TEST(CodePageTest, RefusesInvalidArguments) {
    char out[4];
    NolChar wide[4];
    // Clears the error left by earlier calls, so that the code read below was set by a call in
    // this test.
    SetLastError(0);
    EXPECT_EQ(WideToAnsi(0, nullptr, 1, out, 4), 0);
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("a"), 0, out, 4), 0);
    // Of the negative counts tried in these tests, -1 has a meaning and -2 is refused.
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("a"), -2, out, 4), 0);
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("a"), 1, out, -1), 0);
    // A null target is accepted only with size 0, as a length query; with a size of 4 it is an
    // error.
    EXPECT_EQ(WideToAnsi(0, NOL_TEXT("a"), 1, nullptr, 4), 0);
    EXPECT_EQ(AnsiToWide(nullptr, 1, wide, 4), 0);
    EXPECT_EQ(AnsiToWide("a", 0, wide, 4), 0);
    EXPECT_EQ(AnsiToWide("a", 1, nullptr, 4), 0);
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
    EXPECT_EQ(WideToAnsi(0x1, NOL_TEXT("a"), 1, out, 4), 0) << "unknown flag";
    EXPECT_NE(LastError(), 0u);
}

TEST(CodePageTest, EveryByteRoundTrips) {
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i);
    NolChar wide[256];
    // Has to stop the test on failure, since the array would otherwise be read without having been
    // filled.
    ASSERT_EQ(AnsiToWide(bytes.data(), 256, wide, 256), 256);
    EXPECT_EQ(ToAnsi(0, std::basic_string_view<NolChar>(wide, 256)), bytes);
    // None of the 256 characters is a combining mark, so looking for pairs to join must change
    // nothing.
    EXPECT_EQ(ToAnsi(kCompositeCheck, std::basic_string_view<NolChar>(wide, 256)), bytes);
}

#if !defined(_WIN32)
// The system's own converter as a second opinion on every byte it defines (it leaves 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D undefined, which Windows maps to the C1 controls).
TEST(CodePageTest, AgreesWithIconvOnEveryDefinedByte) {
    iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1252");
    // iconv_open reports failure as -1 cast to its handle type. Which converters exist depends on
    // the system, so a missing one skips the test.
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no WINDOWS-1252 converter";
    int compared = 0;
    for (int byte = 0; byte < 256; ++byte) {
        char in = static_cast<char>(byte);
        unsigned char out[4] = {};
        // iconv moves these pointers and lowers the counts as it goes, so they are set up anew for
        // each byte.
        char *inPointer = &in;
        char *outPointer = reinterpret_cast<char *>(out);
        size_t inLeft = 1;
        size_t outLeft = sizeof(out);
        if (iconv(cd, &inPointer, &inLeft, &outPointer, &outLeft) == static_cast<size_t>(-1)) {
            EXPECT_TRUE(byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 ||
                        byte == 0x9D)
                << byte;
            continue;
        }
        // The output is little-endian, low byte first: 0x80 gives AC 20, which makes 0x20AC, the
        // euro sign.
        const auto expected = static_cast<NolChar>(out[0] | (out[1] << 8));
        NolChar wide = 0;
        ASSERT_EQ(AnsiToWide(&in, 1, &wide, 1), 1);
        EXPECT_EQ(wide, expected) << "byte " << byte;
        ++compared;
    }
    iconv_close(cd);
    // 256 bytes less the 5 undefined ones. The count fails if the converter also accepts one of
    // those five, or if defined bytes were skipped.
    EXPECT_EQ(compared, 251);
}
#endif

}  // namespace
}  // namespace nol::platform
