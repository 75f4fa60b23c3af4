// UTF-16 literals and conversions for tests.
#pragma once

#include <string>

#include "nolpatch/nolpatch.h"

namespace nol::test {

using WString = std::basic_string<NolChar>;

// UTF-8 -> UTF-16 (the test sources are UTF-8).
inline WString W(const std::string &utf8) {
    WString out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        size_t extra = 0;
        // The lead byte sets the number of following bytes, tested from the longest form down. E2
        // 82 AC starts with 2, becomes 0x82 and then 0x20AC. The input is taken to be valid UTF-8.
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        // The size check stops at the end of the string when the last sequence is cut short.
        for (size_t k = 1; k <= extra && i + k < utf8.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        i += 1 + extra;
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<NolChar>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<NolChar>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<NolChar>(cp));
        }
    }
    return out;
}

// UTF-16 -> UTF-8, for assertions and file-system calls in tests.
inline std::string U8(const WString &wide) {
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t cp = wide[i];
        // A high surrogate takes the next unit with it, and the extra ++i keeps the loop from
        // reading that unit again. At the very end of the text there is no partner, so it is
        // encoded alone as three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < wide.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[++i] - 0xDC00);
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// A POSIX path ('/' separators) in the library's form ('\' separators).
inline WString LibPath(const std::string &posixPath) {
    // Only separators change and no drive is added: "/tmp/a" becomes "\tmp\a".
    WString w = W(posixPath);
    for (auto &c : w) {
        if (c == NOL_TEXT('/')) c = NOL_TEXT('\\');
    }
    return w;
}

}  // namespace nol::test
