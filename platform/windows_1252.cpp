/*
 * Converts between Windows-1252 bytes and Unicode characters with two constant tables and no other
 * state, so the functions can be called in any order. Bytes below 0x80 and from 0xA0 up equal
 * their code points; the 32 between go through a table that is read by index one way and searched
 * the other way. The second table serves text in which an accent follows its letter as a separate
 * mark.
 */
#include "platform/windows_1252.h"

namespace nol::platform {
namespace {

// 0x80..0x9F; the five bytes the code page leaves undefined stand for the C1 controls.
constexpr char16_t kHighControls1252[32] = {
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
};

// Letters of 1252 that are a base letter and one combining mark.
struct Precombined {
    char16_t base;
    char16_t mark;
    unsigned char ansi;
};
constexpr Precombined kPrecombined[] = {
    {u'A', 0x0300, 0xC0}, {u'A', 0x0301, 0xC1}, {u'A', 0x0302, 0xC2}, {u'A', 0x0303, 0xC3},
    {u'A', 0x0308, 0xC4}, {u'A', 0x030A, 0xC5}, {u'C', 0x0327, 0xC7}, {u'E', 0x0300, 0xC8},
    {u'E', 0x0301, 0xC9}, {u'E', 0x0302, 0xCA}, {u'E', 0x0308, 0xCB}, {u'I', 0x0300, 0xCC},
    {u'I', 0x0301, 0xCD}, {u'I', 0x0302, 0xCE}, {u'I', 0x0308, 0xCF}, {u'N', 0x0303, 0xD1},
    {u'O', 0x0300, 0xD2}, {u'O', 0x0301, 0xD3}, {u'O', 0x0302, 0xD4}, {u'O', 0x0303, 0xD5},
    {u'O', 0x0308, 0xD6}, {u'S', 0x030C, 0x8A}, {u'U', 0x0300, 0xD9}, {u'U', 0x0301, 0xDA},
    {u'U', 0x0302, 0xDB}, {u'U', 0x0308, 0xDC}, {u'Y', 0x0301, 0xDD}, {u'Y', 0x0308, 0x9F},
    {u'Z', 0x030C, 0x8E}, {u'a', 0x0300, 0xE0}, {u'a', 0x0301, 0xE1}, {u'a', 0x0302, 0xE2},
    {u'a', 0x0303, 0xE3}, {u'a', 0x0308, 0xE4}, {u'a', 0x030A, 0xE5}, {u'c', 0x0327, 0xE7},
    {u'e', 0x0300, 0xE8}, {u'e', 0x0301, 0xE9}, {u'e', 0x0302, 0xEA}, {u'e', 0x0308, 0xEB},
    {u'i', 0x0300, 0xEC}, {u'i', 0x0301, 0xED}, {u'i', 0x0302, 0xEE}, {u'i', 0x0308, 0xEF},
    {u'n', 0x0303, 0xF1}, {u'o', 0x0300, 0xF2}, {u'o', 0x0301, 0xF3}, {u'o', 0x0302, 0xF4},
    {u'o', 0x0303, 0xF5}, {u'o', 0x0308, 0xF6}, {u's', 0x030C, 0x9A}, {u'u', 0x0300, 0xF9},
    {u'u', 0x0301, 0xFA}, {u'u', 0x0302, 0xFB}, {u'u', 0x0308, 0xFC}, {u'y', 0x0301, 0xFD},
    {u'y', 0x0308, 0xFF}, {u'z', 0x030C, 0x9E},
};

}  // namespace

char16_t Windows1252ToUnicode(unsigned char byte) {
    // The offset from 0x80 is the index: byte 0x99 reads entry 25, U+2122.
    if (byte >= 0x80 && byte < 0xA0) return kHighControls1252[byte - 0x80];
    return byte;
}

int UnicodeToWindows1252(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (int i = 0; i < 32; ++i) {
        // U+20AC matches at i = 0 and gives 0x80. U+0080 itself has no entry, since its slot holds
        // U+20AC, and ends as -1, while U+0081 gives 0x81.
        if (kHighControls1252[i] == cp) return 0x80 + i;
    }
    return -1;
}

int Windows1252Precombined(char32_t base, char32_t mark) {
    for (const Precombined &p : kPrecombined) {
        // Both sides are compared at 32 bits, so a code point above 0xFFFF cannot match by its
        // lower half. u'e' with 0x0301 gives 0xE9.
        if (p.base == base && p.mark == mark) return p.ansi;
    }
    return -1;
}

}  // namespace nol::platform
