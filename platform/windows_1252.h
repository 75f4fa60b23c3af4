// The one Windows-1252 table of the tree: the ANSI code page of the POSIX platform layer and of
// every tool that shows its text.
#pragma once

namespace nol::platform {

// The character of a 1252 byte. The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) stand for the C1 controls of the same value, as Windows maps them.
char16_t Windows1252ToUnicode(unsigned char byte);

// The 1252 byte of `codePoint`, or -1 when the code page has none.
int UnicodeToWindows1252(char32_t codePoint);

// The 1252 byte of the letter that `base` followed by the combining `mark` makes, or -1.
int Windows1252Precombined(char32_t base, char32_t mark);

}  // namespace nol::platform
