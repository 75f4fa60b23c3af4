/*
 * Checks the conversion of UTF-16 to single-byte text, the growing pointer list and the bounded
 * text helpers. The list tests store texts made by DuplicateText, which need an explicit release:
 * FreeAll frees them along with the array, while ReleaseArray leaves them to the caller.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/wide.h"
#include "util/dlist.h"
#include "util/text.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

using test::W;
using test::WString;

TEST(WideToAnsi, NullGivesNullText) {
    WideToAnsi text(nullptr);
    EXPECT_EQ(text.text(), nullptr);
}

TEST(WideToAnsi, Windows1252Mapping) {
    struct Case {
        WString in;
        std::string out;
    };
    // The euro sign has its own byte, 0x80, in Windows-1252, while U+4E2D has none and becomes
    // "?".
    const Case cases[] = {
        {NOL_TEXT("plain"), "plain"}, {NOL_TEXT("\u20AC"), "\x80"}, {NOL_TEXT("\u00E9"), "\xE9"},
        {NOL_TEXT("\u4E2D"), "?"},    {NOL_TEXT(""), ""},
    };
    for (const Case &c : cases) {
        WideToAnsi text(c.in.c_str());
        EXPECT_EQ(std::string(text.text()), c.out);
        EXPECT_FALSE(text.onHeap());
    }
}

TEST(WideToAnsi, LongTextMovesToTheHeapAndConvertsTheSame) {
    // 4 bytes per unit are tried first, so 32 units (33 with the NUL) already leave the inline
    // buffer of 128 bytes.
    const WString shortText = NOL_TEXT("r\u00E9gle");
    // 45 units and the NUL make 46, and 46 * 4 = 184 exceeds 128. The choice rests on this upper
    // bound, although the converted text would have fitted inline.
    const WString longText = shortText + WString(40, NOL_TEXT('x'));
    WideToAnsi small(shortText.c_str());
    WideToAnsi large(longText.c_str());
    EXPECT_FALSE(small.onHeap());
    EXPECT_TRUE(large.onHeap());
    EXPECT_EQ(std::string(large.text()), std::string("r\xE9gle") + std::string(40, 'x'));
    const WString huge(5000, NOL_TEXT('\u20AC'));
    WideToAnsi hugeText(huge.c_str());
    EXPECT_EQ(std::string(hugeText.text()), std::string(5000, '\x80'));
}

// Gives the list a heap copy, because FreeAll could not free a literal or a temporary.
NolChar *Element(const NolChar *text) {
    return DuplicateText(text);
}

TEST(DList, GrowsByEightAndKeepsOrder) {
    DList list;
    EXPECT_EQ(list.Capacity(), 0);
    // An empty list has no capacity yet. Push returns the index of the new element, and the ninth
    // push raises the capacity from 8 to 16.
    EXPECT_EQ(list.Push(Element(NOL_TEXT("0"))), 0);
    EXPECT_EQ(list.Capacity(), 8);
    for (int i = 1; i < 8; ++i) list.Push(Element(W(std::to_string(i)).c_str()));
    EXPECT_EQ(list.Capacity(), 8);
    EXPECT_EQ(list.Push(Element(NOL_TEXT("8"))), 8);
    EXPECT_EQ(list.Capacity(), 16);
    EXPECT_EQ(list.Count(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(WString(static_cast<NolChar *>(list.At(i))), W(std::to_string(i)));
    }
    // Indexes outside the count give null, so a caller can probe without checking the range first.
    EXPECT_EQ(list.At(-1), nullptr);
    EXPECT_EQ(list.At(9), nullptr);
    list.FreeAll();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_EQ(list.At(0), nullptr);
}

TEST(DList, ReleaseArrayLeavesElementsToTheOwner) {
    DList list;
    NolChar *kept = Element(NOL_TEXT("kept"));
    list.Push(kept);
    list.ReleaseArray();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(WString(kept), NOL_TEXT("kept"));
    // After ReleaseArray the caller still owns the element and must free it with std::free.
    std::free(kept);
}

TEST(Text, CopyAppendDuplicate) {
    NolChar buffer[6] = {};
    // This limit counts characters without the terminator, so 5 suits a buffer of 6.
    CopyText(buffer, NOL_TEXT("abcdefgh"), 5);
    EXPECT_EQ(WString(buffer), NOL_TEXT("abcde"));
    NolChar target[6] = NOL_TEXT("ab");
    // Here the 6 is the size of the whole buffer: "ab", three more characters and the terminator.
    AppendText(target, 6, NOL_TEXT("cdefgh"));
    EXPECT_EQ(WString(target), NOL_TEXT("abcde"));
    // Duplicating null gives an allocated empty text, not null.
    UniqueText copy(DuplicateText(nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy.get()[0], 0);
    EXPECT_EQ(Widen("~ro_"), NOL_TEXT("~ro_"));
}

}  // namespace
}  // namespace nol
