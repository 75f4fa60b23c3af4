/*
 * Checks that key material made from a random source is well formed, and that it is written out as
 * readable text. Seeded generators supply the randomness, so the keys are the same on each run.
 * Generated key texts are decoded with the material they came with and compared with the plain
 * texts that the generator reports.
 */
#include "protection/key_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "protection/cipher.h"

namespace nol {
namespace {

// The cast is needed because std::isalnum is undefined for negative values, which a plain char can
// hold. An empty text passes, so lengths are checked separately.
bool Alphanumeric(const std::string &text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// DecodeKeyText works in place, so it gets a writable copy, terminator included. A negative result
// turns into an empty string.
std::string Decoded(const std::array<char, kKeyTextAChars + 1> &text, const KeyMaterial &m) {
    std::vector<char> buffer(text.begin(), text.end());
    return DecodeKeyText(buffer.data(), m) >= 0 ? buffer.data() : "";
}

// Needed as a second overload because the two key texts have different lengths and so different
// array types.
std::string Decoded(const std::array<char, kKeyTextBChars + 1> &text, const KeyMaterial &m) {
    std::vector<char> buffer(text.begin(), text.end());
    return DecodeKeyText(buffer.data(), m) >= 0 ? buffer.data() : "";
}

TEST(GenerateKeyMaterial, KeyTextsHaveTheirLengthsAndDecodeBack) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const GeneratedKeys keys = GenerateKeyMaterial([&rng] { return rng(); });
        const KeyMaterial &m = keys.material;
        EXPECT_EQ(std::string(m.lowPhrase.data()).size(), kLowPhraseChars);
        EXPECT_EQ(std::string(m.highPhrase.data()).size(), kHighPhraseChars);
        EXPECT_TRUE(Alphanumeric(m.lowPhrase.data()));
        EXPECT_TRUE(Alphanumeric(m.highPhrase.data()));
        EXPECT_EQ(std::string(m.keyTextA.data()).size(), kKeyTextAChars);
        EXPECT_EQ(std::string(m.keyTextB.data()).size(), kKeyTextBChars);
        EXPECT_NE(m.plainMask, 0);

        // One token of three and one of two blocks, less the three bytes the decoder drops.
        EXPECT_GE(keys.decodedA.size(), 14u);
        // Blocks are 8 bytes: three of them hold 17 to 24 characters and two hold 9 to 16. Without
        // the three dropped ones that leaves 14 to 21 and 6 to 13.
        EXPECT_LE(keys.decodedA.size(), 21u);
        EXPECT_GE(keys.decodedB.size(), 6u);
        EXPECT_LE(keys.decodedB.size(), 13u);
        EXPECT_TRUE(Alphanumeric(keys.decodedA));
        EXPECT_TRUE(Alphanumeric(keys.decodedB));
        EXPECT_EQ(Decoded(m.keyTextA, m), keys.decodedA);
        EXPECT_EQ(Decoded(m.keyTextB, m), keys.decodedB);
    }
}

TEST(GenerateKeyMaterial, DifferentRandomnessGivesDifferentMaterial) {
    std::mt19937 first(1), second(2);
    const KeyMaterial a = GenerateKeyMaterial([&first] { return first(); }).material;
    const KeyMaterial b = GenerateKeyMaterial([&second] { return second(); }).material;
    EXPECT_NE(a.initialKeyBlock, b.initialKeyBlock);
    EXPECT_NE(a.lowPhrase, b.lowPhrase);
    EXPECT_NE(a.keyTextA, b.keyTextA);
    EXPECT_NE(a.keyTextB, b.keyTextB);
}

TEST(FormatKeyFile, WritesEveryValueOnItsOwnLine) {
    KeyMaterial m;
    m.initialKeyBlock = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    m.mixSeed = 0x0012;
    m.mixMask = 0xF00D;
    // std::string::copy writes no terminator, so the text ends at the zero that follows it in the
    // array.
    std::string("LowPhrase0123456").copy(m.lowPhrase.data(), kLowPhraseChars);
    std::string("HighPhrase0123456").copy(m.highPhrase.data(), kHighPhraseChars);
    std::string("!CRYPT!").copy(m.keyTextA.data(), 7);
    std::string("!CRYPT!").copy(m.keyTextB.data(), 7);
    m.tokenChecksumSeed = 0x0000BEEF;
    m.plainMask = 0x05;
    const std::string text = FormatKeyFile(m);
    // A newline on both sides makes each match a whole line, spacing included. Hex values are in
    // lower case and padded to their full width, so 0x12 appears as 0x0012.
    for (const char *line :
         {"\ninitialKeyBlock   = 0123456789abcdef\n", "\nmixSeed           = 0x0012\n",
          "\nmixMask           = 0xf00d\n", "\nlowPhrase         = LowPhrase0123456\n",
          "\nhighPhrase        = HighPhrase0123456\n", "\nkeyTextA          = !CRYPT!\n",
          "\nkeyTextB          = !CRYPT!\n", "\ntokenChecksumSeed = 0x0000beef\n",
          "\nplainMask         = 0x05\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text[0], '#');
}

}  // namespace
}  // namespace nol
