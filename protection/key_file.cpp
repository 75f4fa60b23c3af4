// Random key material for the key tool, and the key file's text.
#include "protection/key_file.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "protection/key_text_encoder.h"

namespace nol {
namespace {

// Makes random key material, proves that it can be read back, and writes it out as text.
// GenerateKeyMaterial draws the numeric values and phrases first, because the two key texts are
// encoded under a key derived from the same material. Both texts must then decode again, or the
// whole set is thrown away and drawn anew. FormatKeyFile is independent of this and only prints a
// finished set.
constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Uniform in [0, bound) without modulo bias.
uint32_t Uniform(const std::function<uint32_t()> &random, uint32_t bound) {
    // The limit is a multiple of bound, so the accepted values split evenly among the remainders.
    // For bound 62 it is 4294967292, and the four values from there up are drawn again. A bound of
    // 0 would divide by zero.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        const uint32_t r = random();
        if (r < limit) return r % bound;
    }
}

std::string RandomAlphanumerics(const std::function<uint32_t()> &random, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kAlphanumerics[Uniform(random, static_cast<uint32_t>(kAlphanumerics.size()))];
    }
    return text;
}

template <size_t N>
void StoreText(std::array<char, N> &target, const std::string &text) {
    // N counts the terminating NUL, so the text must be exactly N - 1 characters long. Shorter
    // text is refused as well as longer.
    if (text.size() + 1 != N) throw std::logic_error("key text of unexpected length");
    text.copy(target.data(), text.size());
    // std::string::copy writes no terminator, and FormatKeyFile later reads the array as a C
    // string.
    target[text.size()] = '\0';
}

// One token of `blocks` blocks whose plain length is chosen at random among those that need
// exactly that many blocks; returns the encoded text and sets `decoded`.
std::string RandomKeyText(const std::function<uint32_t()> &random, const KeyMaterial &material,
                          size_t blocks, std::string &decoded) {
    // Three blocks give 17 to 24 characters and two give 9 to 16, so the token's length in
    // characters is fixed while the plain length varies.
    const size_t plainLength = 8 * (blocks - 1) + 1 + Uniform(random, 8);
    const std::string plain = RandomAlphanumerics(random, plainLength);
    // Decoding drops these leading bytes, so the caller is given only what a decoder will return.
    decoded = plain.substr(kKeyTextDroppedBytes);
    return EncodeKeyText(plain, material);
}

// The text decodes to `decoded`, and by way of its checksum rather than by the fallback that
// passes a token's own characters through.
bool DecodesBack(const std::string &text, const std::string &decoded, const KeyMaterial &material) {
    const std::string token = text.substr(kKeyTextPrefixChars);
    uint8_t key[8];
    KeyTextKey(material, key);
    char piece[kTokenPieceBytes];
    const int32_t length = DecodeKeyToken(piece, token.c_str(), key, material.tokenChecksumSeed);
    const std::string plain(piece, static_cast<size_t>(length > 0 ? length : 0));
    // A failed decode leaves plain empty and is caught by the size test, which also keeps substr
    // within range.
    if (plain.size() <= kKeyTextDroppedBytes || plain.substr(kKeyTextDroppedBytes) != decoded ||
        plain == token.substr(0, plain.size())) {
        return false;
    }
    // DecodeKeyText writes its result over its argument, hence the copy. The comparison goes
    // through c_str() because the string object keeps its old, longer size.
    std::string copy = text;
    return DecodeKeyText(copy.data(), material) == static_cast<int32_t>(decoded.size()) &&
           copy.c_str() == decoded;
}

}  // namespace

GeneratedKeys GenerateKeyMaterial(const std::function<uint32_t()> &random) {
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Each attempt starts from an empty set, so nothing of a rejected one is carried over.
        GeneratedKeys keys;
        KeyMaterial &m = keys.material;
        for (auto &byte : m.initialKeyBlock) byte = static_cast<uint8_t>(random());
        m.mixSeed = static_cast<uint16_t>(random());
        m.mixMask = static_cast<uint16_t>(random());
        StoreText(m.lowPhrase, RandomAlphanumerics(random, kLowPhraseChars));
        StoreText(m.highPhrase, RandomAlphanumerics(random, kHighPhraseChars));
        // Must be set before the key texts are made, since their checksums depend on it.
        m.tokenChecksumSeed = random();
        // A zero mask would leave the plain content unmasked.
        m.plainMask = static_cast<uint8_t>(1 + Uniform(random, 255));

        // 59 = 11 + 16 * 3 and 43 = 11 + 16 * 2 characters of token text.
        StoreText(m.keyTextA, RandomKeyText(random, m, 3, keys.decodedA));
        StoreText(m.keyTextB, RandomKeyText(random, m, 2, keys.decodedB));
        if (DecodesBack(m.keyTextA.data(), keys.decodedA, m) &&
            DecodesBack(m.keyTextB.data(), keys.decodedB, m)) {
            return keys;
        }
    }
    // Reached only after eight sets failed the check. A logic_error from StoreText is not retried
    // and leaves at once.
    throw std::runtime_error("could not make key texts that decode back");
}

std::string FormatKeyFile(const KeyMaterial &m) {
    std::string block;
    for (uint8_t byte : m.initialKeyBlock) {
        char hex[3];
        // Two digits per byte, with a leading zero, keep the joined string divisible into bytes: 5
        // becomes 05.
        std::snprintf(hex, sizeof hex, "%02x", byte);
        block += hex;
    }
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  "mixSeed           = 0x%04x\n"
                  "mixMask           = 0x%04x\n",
                  m.mixSeed, m.mixMask);
    char tail[80];
    std::snprintf(tail, sizeof tail,
                  "tokenChecksumSeed = 0x%08lx\n"
                  "plainMask         = 0x%02x\n",
                  static_cast<unsigned long>(m.tokenChecksumSeed), m.plainMask);
    std::string text =
        "# Key material of the pattern cipher, made by nolpatch-keytool.\n"
        "# Encrypted pattern files can be read only by a build with the key file that wrote\n"
        "# them: keep this file as long as such files exist.\n";
    text += "initialKeyBlock   = " + block + "\n";
    text += numbers;
    text += std::string("lowPhrase         = ") + m.lowPhrase.data() + "\n";
    text += std::string("highPhrase        = ") + m.highPhrase.data() + "\n";
    text += std::string("keyTextA          = ") + m.keyTextA.data() + "\n";
    text += std::string("keyTextB          = ") + m.keyTextB.data() + "\n";
    text += tail;
    return text;
}

}  // namespace nol
