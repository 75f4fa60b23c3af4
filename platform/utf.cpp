/*
 * Converts between UTF-8 and UTF-16 one code point at a time: a decoder reads a sequence and
 * advances the index, and an appender writes the code point in the other encoding. The strict and
 * the lenient reader share one decoder and differ only in what they do when it refuses a sequence.
 */
#include "platform/utf.h"

namespace nol::platform {
namespace {

// Decodes the sequence at text[*i]; false (with *i unchanged) when it is ill-formed.
bool DecodeUtf8(const unsigned char *text, size_t count, size_t *i, char32_t *codePoint) {
    const unsigned char lead = text[*i];
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        ++*i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        // The lead byte gives the length, the top bits and the smallest value that needs this
        // length. C0 80 decodes to 0, below 0x80, and is refused as overlong.
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // Compares with what is left, so that no byte past the end is read; *i must be below count on
    // entry.
    if (length > count - *i) return false;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = text[*i + k];
        if ((next & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) return false;
    *codePoint = cp;
    *i += length;
    return true;
}

}  // namespace

// The caller must ensure *i < count, as the first unit is read unchecked. A high surrogate without
// a low one after it consumes only itself, so the next unit is decoded on its own.
char32_t NextCodePoint(const NolChar *text, size_t count, size_t *i, LoneSurrogate lone) {
    const char32_t unit = static_cast<char16_t>(text[(*i)++]);
    if (IsHighSurrogate(unit) && *i < count && IsLowSurrogate(static_cast<char16_t>(text[*i]))) {
        const char32_t low = static_cast<char16_t>(text[(*i)++]);
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if ((IsHighSurrogate(unit) || IsLowSurrogate(unit)) && lone == LoneSurrogate::kReplace) {
        return kReplacementCharacter;
    }
    return unit;
}

// Does not check its input: a surrogate takes the three-byte branch, which is how
// LoneSurrogate::kEncode gets its form.
void AppendUtf8(std::string *out, char32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(String *out, char32_t cp) {
    if (cp < 0x10000) {
        out->push_back(static_cast<NolChar>(cp));
    } else {
        // The reverse of the pairing in NextCodePoint: 0x1F600 leaves 0xF600, which splits into
        // 0x3D and 0x200, giving D83D DE00.
        cp -= 0x10000;
        out->push_back(static_cast<NolChar>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<NolChar>(0xDC00 + (cp & 0x3FF)));
    }
}

std::string Utf16ToUtf8(StringView text, LoneSurrogate lone) {
    std::string out;
    // Only a starting size: one unit can need three bytes, and the string then grows.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        AppendUtf8(&out, NextCodePoint(text.data(), text.size(), &i, lone));
    }
    return out;
}

std::optional<String> Utf8ToUtf16(std::string_view utf8) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(utf8.data());
    String out;
    // Enough for the whole result, as no sequence yields more units than it has bytes.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        if (!DecodeUtf8(bytes, utf8.size(), &i, &cp)) return std::nullopt;
        AppendUtf16(&out, cp);
    }
    return out;
}

String Utf8ToUtf16Lenient(std::string_view utf8) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(utf8.data());
    String out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        if (!DecodeUtf8(bytes, utf8.size(), &i, &cp)) {
            cp = kReplacementCharacter;
            // DecodeUtf8 left i in place, so without this step the loop would never end. E2 82 41
            // becomes two replacement characters and then "A".
            ++i;
        }
        AppendUtf16(&out, cp);
    }
    return out;
}

}  // namespace nol::platform
