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
    const Case cases[] = {
        {u"plain", "plain"}, {u"\u20AC", "\x80"}, {u"\u00E9", "\xE9"}, {u"\u4E2D", "?"}, {u"", ""},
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
    const WString shortText = u"r\u00E9gle";
    const WString longText = shortText + WString(40, u'x');
    WideToAnsi small(shortText.c_str());
    WideToAnsi large(longText.c_str());
    EXPECT_FALSE(small.onHeap());
    EXPECT_TRUE(large.onHeap());
    EXPECT_EQ(std::string(large.text()), std::string("r\xE9gle") + std::string(40, 'x'));
    const WString huge(5000, u'\u20AC');
    WideToAnsi hugeText(huge.c_str());
    EXPECT_EQ(std::string(hugeText.text()), std::string(5000, '\x80'));
}

NolChar *Element(const char16_t *text) {
    return DuplicateText(text);
}

TEST(DList, GrowsByEightAndKeepsOrder) {
    DList list;
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_EQ(list.Push(Element(u"0")), 0);
    EXPECT_EQ(list.Capacity(), 8);
    for (int i = 1; i < 8; ++i) list.Push(Element(W(std::to_string(i)).c_str()));
    EXPECT_EQ(list.Capacity(), 8);
    EXPECT_EQ(list.Push(Element(u"8")), 8);
    EXPECT_EQ(list.Capacity(), 16);
    EXPECT_EQ(list.Count(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(WString(static_cast<NolChar *>(list.At(i))), W(std::to_string(i)));
    }
    EXPECT_EQ(list.At(-1), nullptr);
    EXPECT_EQ(list.At(9), nullptr);
    list.FreeAll();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_EQ(list.At(0), nullptr);
}

TEST(DList, ReleaseArrayLeavesElementsToTheOwner) {
    DList list;
    NolChar *kept = Element(u"kept");
    list.Push(kept);
    list.ReleaseArray();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(WString(kept), u"kept");
    std::free(kept);
}

TEST(Text, CopyAppendDuplicate) {
    NolChar buffer[6] = {};
    CopyText(buffer, u"abcdefgh", 5);
    EXPECT_EQ(WString(buffer), u"abcde");
    NolChar target[6] = u"ab";
    AppendText(target, 6, u"cdefgh");
    EXPECT_EQ(WString(target), u"abcde");
    UniqueText copy(DuplicateText(nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy.get()[0], 0);
    EXPECT_EQ(Widen("~ro_"), u"~ro_");
}

}  // namespace
}  // namespace nol
