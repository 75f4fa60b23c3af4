/*
 * Tests the decoder of key texts, the encoder that mirrors it, and the mixing that turns two
 * decoded texts into a cipher key. A key text is a prefix followed by tokens separated by '!'.
 * Decode and Token use TestMaterial by default, so expected values do not change with the key file
 * of the build; tests of the built-in overloads and of PreparePatternKey use BuiltInKeyMaterial.
 * The cipher keeps its key between calls, so SetCipherKey must come before CipherBlock, and a new
 * key replaces the last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "protection/cipher.h"
#include "protection/key_text_encoder.h"

namespace nol {
namespace {

using Block = std::array<uint8_t, 8>;

template <size_t N>
void SetText(std::array<char, N> &target, const char *text) {
    // The text has to fill the array exactly, terminator included; otherwise the copy of N bytes
    // could read beyond it. ASSERT_EQ can only leave a void function, hence the target passed by
    // reference.
    ASSERT_EQ(std::strlen(text) + 1, N);
    std::memcpy(target.data(), text, N);
}

// Key material of the tests' own, independent of the key file of the build.
KeyMaterial TestMaterial() {
    // The key texts are not set here, because the tests pass the texts to decode themselves.
    KeyMaterial m;
    m.initialKeyBlock = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    m.mixSeed = 0x1234;
    m.mixMask = 0x0F0F;
    SetText(m.lowPhrase, "LowPhrase0123456");
    SetText(m.highPhrase, "HighPhrase0123456");
    m.tokenChecksumSeed = 0xABCDEF12;
    return m;
}

// Derives the key for the tokens from the material. Encoder and decoder must both use it, or the
// checksum fails.
Block TextKey(const KeyMaterial &m) {
    Block key{};
    KeyTextKey(m, key.data());
    return key;
}

// Makes a bare token; callers add the prefix and the separators.
std::string Token(const std::string &plain, const KeyMaterial &m = TestMaterial()) {
    return EncodeKeyToken(plain, TextKey(m).data(), m.tokenChecksumSeed);
}

struct Decoded {
    int32_t length;
    std::string text;
};

// Decodes a copy in a heap buffer of exactly the text's size, so that any write past it shows.
Decoded Decode(const std::string &text, const KeyMaterial &m = TestMaterial()) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const int32_t length = DecodeKeyText(buffer.data(), m);
    EXPECT_GE(length, 0);
    // Decoding works in place and must not lengthen the text: the result and its terminator have
    // to fit where the encoded text stood.
    EXPECT_LT(static_cast<size_t>(length), buffer.size());
    EXPECT_EQ(buffer[static_cast<size_t>(length)], '\0');
    // Built from the returned length rather than up to the first zero, so decoded zero bytes are
    // kept.
    return {length, std::string(buffer.data(), static_cast<size_t>(length))};
}

// High digit first and in upper case, as the encoder writes it.
std::string Hex(const uint8_t *bytes, size_t count) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// ---- MixKeyBlock -------------------------------------------------------------------------

std::array<uint16_t, 4> Mix(const char *low, const char *high) {
    uint8_t block[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    MixKeyBlock(block, low, high, 0x1234, 0x0F0F);
    std::array<uint16_t, 4> words{};
    // Puts the lower byte first whatever the host's byte order: bytes 00 11 become the word 1100.
    for (int k = 0; k < 4; ++k)
        words[k] = static_cast<uint16_t>(block[2 * k] | block[2 * k + 1] << 8);
    return words;
}

TEST(MixKeyBlock, RoundsFollowTheWordOrderAndStopWhenBothTextsEnd) {
    struct Case {
        const char *low;
        const char *high;
        std::array<uint16_t, 4> words;
    };
    // Starting words 1100 3322 5544 7766, seed 1234, mask 0F0F.
    const Case cases[] = {
        {"", "", {0x1100, 0x3322, 0x5544, 0x7766}},      // nothing to mix
        {"A", "", {0x0C7A, 0x3322, 0x5544, 0x7766}},     // one round: W0 ^= 1234^0041^0F0F
        {"", "xy", {0x743B, 0x3322, 0x4670, 0x7766}},    // two rounds: W0, then W2
        {"\xC1", "", {0xF3FA, 0x3322, 0x5544, 0x7766}},  // 0xC1 widens to 0xFFC1
        {"abcd", "WXYZ", {0x5B5A, 0x7879, 0x4873, 0x6956}},
        {"ab", "WXYZ", {0x5B5A, 0x781A, 0x4873, 0x6951}},            // exhausted low text gives 0
        {"abcdefgh", "WXYZ!!!!", {0x5B5A, 0x7879, 0x4873, 0x6956}},  // four rounds at most
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.low << "\" / \"" << c.high << '"');
        EXPECT_EQ(Mix(c.low, c.high), c.words);
    }
}

TEST(MixKeyBlock, OnlyTheFirstFourCharactersMatter) {
    // Differences after the fourth character, or in the length beyond it, change nothing; the last
    // two checks show that the fourth character itself still counts.
    EXPECT_EQ(Mix("abcdXYZ", "1234"), Mix("abcdQ", "1234"));
    EXPECT_EQ(Mix("abcd", "1234567"), Mix("abcd", "1234"));
    EXPECT_NE(Mix("abce", "1234"), Mix("abcd", "1234"));
    EXPECT_NE(Mix("abcd", "1235"), Mix("abcd", "1234"));
}

TEST(MixKeyBlock, BuiltInOverloadUsesTheBuiltInSeedAndMask) {
    const KeyMaterial &m = BuiltInKeyMaterial();
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MixKeyBlock(a, "low", "high");
    MixKeyBlock(b, "low", "high", m.mixSeed, m.mixMask);
    EXPECT_TRUE(std::equal(a, a + 8, b));
}

// ---- DecodeKeyText: texts whose tokens do not decipher -----------------------------------

TEST(DecodeKeyText, NullTextGivesMinusOne) {
    // -1 is kept for a null text. A malformed text gives a length of 0 or more, which Decode
    // checks.
    EXPECT_EQ(DecodeKeyText(nullptr), -1);
    EXPECT_EQ(DecodeKeyText(nullptr, TestMaterial()), -1);
}

TEST(DecodeKeyText, MalformedTokensPassThroughAfterTheCut) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    // A token that does not decipher passes on its own characters, and the first piece that is not
    // empty loses three: "9ABCDEF" leaves "CDEF". A well-formed token starts with one digit for
    // the blocks and two hex digits for the length, and the two must match; 208 claims two blocks
    // for 8 bytes, where one is enough.
    const Case cases[] = {
        {"hello", ""},                 // no prefix: emptied
        {"", ""},                      //
        {"!CRYPT", ""},                // prefix incomplete
        {"!crypt!208hello", ""},       // prefix is case-sensitive
        {"!CRYPT!", ""},               // no body
        {"!CRYPT!!!!!", ""},           // separators only
        {"!CRYPT!9ABCDEF", "CDEF"},    // block count 9
        {"!CRYPT!841xyz", "xyz"},      // length 0x41 above 64
        {"!CRYPT!208hello", "hello"},  // 2 blocks for length 8
        {"!CRYPT!010hello", "hello"},  // 0 blocks for length 16
        {"!CRYPT!/12abc", "abc"},      // a block count below "0"
        {"!CRYPT!ab!cdefg", "cdefg"},  // a short token takes the cut, the next stays whole
        {"!CRYPT!!9abcd!!9efg!", "cd9efg"},
        // Well-formed fields but nothing behind them: the checksum fails, and the token gives
        // its own characters, never more than it has.
        {"!CRYPT!xyz!840", "840"},
        {"!CRYPT!xyz!1082", "1082"},
        // Tokens are read up to 139 characters.
        {"!CRYPT!9" + std::string(200, 'x') + "!tail", std::string(136, 'x') + "tail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Decoded d = Decode(c.text);
        EXPECT_EQ(d.text, c.decoded);
        EXPECT_EQ(d.length, static_cast<int32_t>(c.decoded.size()));
    }
}

// ---- DecodeKeyText: well-formed tokens ---------------------------------------------------

TEST(DecodeKeyText, HandMadeTokenDeciphersAndEncoderAgrees) {
    const KeyMaterial m = TestMaterial();
    const Block key = TextKey(m);
    const uint8_t plain[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    uint8_t cipher[8];
    // Enciphers the block directly, so the expected token does not come from the encoder under
    // test.
    SetCipherKey(key.data());
    CipherBlock(cipher, plain, 0);
    // ABCDEF12 ^ 44434241 ^ 48474645: the seed and the two little-endian words.
    const std::string token = "108" + Hex(cipher, 8) + "A7C9EB16";

    // On its own the token loses "ABC" to the cut. With "abc" in front, that piece takes the cut
    // and the token comes through whole.
    EXPECT_EQ(Decode("!CRYPT!" + token).text, "DEFGH");
    EXPECT_EQ(Decode("!CRYPT!abc!" + token).text, "ABCDEFGH");
    EXPECT_EQ(Token("ABCDEFGH"), token);

    char piece[kTokenPieceBytes];
    // Decoding a single token makes no cut; that belongs to DecodeKeyText.
    EXPECT_EQ(DecodeKeyToken(piece, token.c_str(), key.data(), m.tokenChecksumSeed), 8);
    EXPECT_STREQ(piece, "ABCDEFGH");
}

TEST(DecodeKeyText, HexDigitsOfBlocksAndLengthMayBeLowerCase) {
    std::string token = Token("XYZlower case");  // length 0D
    // Leaves out the last eight characters, the checksum, which must stay in upper case. The 13
    // characters need two blocks and 13 is 0D, so the token starts with 20d.
    std::transform(token.begin(), token.end() - 8, token.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    ASSERT_EQ(token.substr(0, 3), "20d");
    EXPECT_EQ(Decode("!CRYPT!" + token).text, "lower case");
}

TEST(DecodeKeyText, LowerCaseChecksumFailsAndGivesTheTokensOwnText) {
    const std::string good = Token("0123456789");  // L = 10
    std::string bad = good;
    std::transform(bad.end() - 8, bad.end(), bad.end() - 8,
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    ASSERT_NE(bad, good) << "checksum without a letter";
    EXPECT_EQ(Decode("!CRYPT!xyz!" + good).text, "0123456789");
    // A token that fails its checksum gives as many of its own characters as its length field
    // says, here 10.
    EXPECT_EQ(Decode("!CRYPT!xyz!" + bad).text, bad.substr(0, 10));
}

TEST(DecodeKeyText, ShortFirstPieceTakesTheCutEmptyOneDoesNot) {
    const std::string next = Token("abcdef");
    // A first piece of up to three characters disappears completely, and what is left of the cut
    // is not carried over to the next piece.
    for (const std::string first : {"a", "ab", "abc"}) {
        SCOPED_TRACE(first);
        EXPECT_EQ(Decode("!CRYPT!" + Token(first) + "!" + next).text, "abcdef");
    }
    // An empty piece does not use up the cut, so the next token loses "abc". Doubled separators
    // likewise count for nothing.
    EXPECT_EQ(Decode("!CRYPT!" + Token("") + "!" + next).text, "def");
    EXPECT_EQ(Decode("!CRYPT!!" + Token("abcdefgh") + "!!" + Token("ijkl") + "!").text,
              "defghijkl");
}

TEST(DecodeKeyText, PlainBytesArePassedOnAsTheyAre) {
    // The length is passed explicitly because the literal contains a zero byte. After the cut
    // three bytes remain, and the first of them is that zero, so the returned length must not come
    // from a search for the terminator.
    const std::string plain("XYZ\0\x80z", 6);
    const Decoded d = Decode("!CRYPT!" + Token(plain));
    EXPECT_EQ(d.length, 3);
    EXPECT_EQ(d.text, plain.substr(3));
}

TEST(DecodeKeyText, BuiltInOverloadUsesTheBuiltInMaterial) {
    // "XYZ" is there to be cut, which leaves the 8 characters of "built in".
    const std::string text = EncodeKeyText("XYZbuilt in", BuiltInKeyMaterial());
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    EXPECT_EQ(DecodeKeyText(buffer.data()), 8);
    EXPECT_STREQ(buffer.data(), "built in");
    // Other material reads the same text as tokens that fail their checksum.
    EXPECT_NE(Decode(text).text, "built in");
}

TEST(DecodeKeyToken, NeverReadsOrWritesPastItsLimits) {
    const Block key = TextKey(TestMaterial());
    char piece[kTokenPieceBytes];
    // A null token counts as empty, and the piece is still terminated.
    EXPECT_EQ(DecodeKeyToken(piece, nullptr, key.data()), 0);
    EXPECT_STREQ(piece, "");
    const std::string longToken = "9" + std::string(300, 'x');
    // 139 is the longest well-formed token: 3 characters for block count and length, 8 blocks of
    // 16 hex digits, and 8 for the checksum. The piece also needs room for a terminator.
    EXPECT_EQ(DecodeKeyToken(piece, longToken.c_str(), key.data()), 139);
    EXPECT_EQ(std::string(piece), longToken.substr(0, 139));
    // A heap token of exactly its own size, with every field pointing past its end.
    const std::string shortText = "840";
    std::vector<char> token(shortText.begin(), shortText.end());
    token.push_back('\0');
    EXPECT_EQ(DecodeKeyToken(piece, token.data(), key.data()), 3);
    EXPECT_STREQ(piece, "840");
}

// ---- Encoder -----------------------------------------------------------------------------

TEST(EncodeKeyText, RoundTripsThroughTheDecoder) {
    std::mt19937 rng(5);
    const KeyMaterial m = TestMaterial();
    // The lengths surround the limits: 3 for the cut, 8 for a block and 64 for a token. From 65 on
    // the text needs more than one token, and 130 needs three.
    for (size_t length : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 63u, 64u, 65u, 67u, 130u, 200u}) {
        SCOPED_TRACE(length);
        std::string plain(length, '\0');
        for (auto &c : plain) c = static_cast<char>('a' + rng() % 26);
        const std::string text = EncodeKeyText(plain, m);
        const Decoded d = Decode(text, m);
        EXPECT_EQ(d.text, length > 3 ? plain.substr(3) : "");
    }
    // A single token holds at most 64 bytes, and the encoder refuses more instead of cutting the
    // text.
    EXPECT_THROW(EncodeKeyToken(std::string(65, 'a'), TextKey(m).data(), 0), std::length_error);
}

// ---- PreparePatternKey -------------------------------------------------------------------

// True when the token deciphered and passed its checksum rather than passing through.
bool TokenVerifies(const std::string &token, const KeyMaterial &m) {
    char piece[kTokenPieceBytes];
    const int32_t length =
        DecodeKeyToken(piece, token.c_str(), TextKey(m).data(), m.tokenChecksumSeed);
    // A token that fails comes back as a copy of its own start, so a difference from that start
    // means it deciphered. Length 0 proves nothing and counts as a failure.
    return length > 0 &&
           token.compare(0, static_cast<size_t>(length), piece, static_cast<size_t>(length)) != 0;
}

TEST(PreparePatternKey, BuiltInKeyTextsCarryValidTokens) {
    const KeyMaterial &m = BuiltInKeyMaterial();
    for (const char *text : {m.keyTextA.data(), m.keyTextB.data()}) {
        SCOPED_TRACE(text);
        const std::string body = std::string(text).substr(kKeyTextPrefixChars);
        // Without a separator the body is a single token, which TokenVerifies can take as it is.
        ASSERT_EQ(body.find('!'), std::string::npos);
        EXPECT_TRUE(TokenVerifies(body, m));
    }
}

TEST(PreparePatternKey, LoadsTheKeyOfTheKeyFileAndClearsTheWorkBuffers) {
    const KeyMaterial &m = BuiltInKeyMaterial();
    const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    // The pattern key built step by step from the key material.
    std::vector<char> a(kKeyWorkBytes, 0), b(kKeyWorkBytes, 0);
    std::memcpy(a.data(), m.keyTextA.data(), kKeyTextAChars + 1);
    std::memcpy(b.data(), m.keyTextB.data(), kKeyTextBChars + 1);
    ASSERT_GT(DecodeKeyText(a.data()), 0);
    ASSERT_GT(DecodeKeyText(b.data()), 0);
    // The mixing changes its block in place, so it works on a copy of the initial block. Both
    // texts must be decoded before this, as their first characters go into the key.
    Block key = m.initialKeyBlock;
    MixKeyBlock(key.data(), a.data(), b.data());
    SetCipherKey(key.data());
    uint8_t expected[8];
    CipherBlock(expected, plain, 0);

    // The second round shows that the result does not depend on a first call or on what the
    // buffers held.
    for (int call = 0; call < 2; ++call) {
        const Block other = {9, 9, 9, 9, 9, 9, 9, 9};
        // Loads a different key first, so a matching block below proves that PreparePatternKey
        // loaded its own.
        SetCipherKey(other.data());
        // Filled with a non-zero byte, so the zeros expected afterwards must have been written by
        // the call, over the full kKeyWorkBytes.
        std::vector<char> workA(kKeyWorkBytes, '\xCC'), workB(kKeyWorkBytes, '\xCC');
        PreparePatternKey(workA.data(), workB.data());
        EXPECT_TRUE(std::all_of(workA.begin(), workA.end(), [](char c) { return c == 0; }));
        EXPECT_TRUE(std::all_of(workB.begin(), workB.end(), [](char c) { return c == 0; }));
        uint8_t out[8];
        CipherBlock(out, plain, 0);
        EXPECT_TRUE(std::equal(out, out + 8, expected));
    }
}

}  // namespace
}  // namespace nol
