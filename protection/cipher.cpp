// The pattern cipher and its key material; see cipher.h and des_tables.h.
#include "protection/cipher.h"

#include <algorithm>
#include <cstring>

#include "protection/des_tables.h"
#include "protection/key_material.h"  // generated from the key file at build time

namespace nol {
namespace {

// ---- Built-in key material -----------------------------------------------------------------

template <size_t N, size_t M>
constexpr std::array<char, N> TextArray(const char (&text)[M]) {
    // M counts the literal's closing NUL, so N must be the character count plus one; a key file
    // value of another length stops the build.
    static_assert(M == N, "key file value has the wrong length");
    std::array<char, N> result{};
    for (size_t i = 0; i < M; ++i) result[i] = text[i];
    return result;
}

constexpr KeyMaterial MakeBuiltInKeyMaterial() {
    namespace k = key_material;
    KeyMaterial m;
    for (size_t i = 0; i < 8; ++i) m.initialKeyBlock[i] = k::kInitialKeyBlock[i];
    m.mixSeed = k::kMixSeed;
    m.mixMask = k::kMixMask;
    m.lowPhrase = TextArray<kLowPhraseChars + 1>(k::kLowPhrase);
    m.highPhrase = TextArray<kHighPhraseChars + 1>(k::kHighPhrase);
    m.keyTextA = TextArray<kKeyTextAChars + 1>(k::kKeyTextA);
    m.keyTextB = TextArray<kKeyTextBChars + 1>(k::kKeyTextB);
    m.tokenChecksumSeed = k::kTokenChecksumSeed;
    m.plainMask = k::kPlainMask;
    return m;
}

constexpr KeyMaterial kBuiltInKeyMaterial = MakeBuiltInKeyMaterial();

// Clears key-dependent scratch memory in a way the optimiser keeps.
void Wipe(void *memory, size_t bytes) {
    // Writes through a volatile pointer must be carried out even when the memory is not read
    // again.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(memory);
    while (bytes-- != 0) *p++ = 0;
}

// ---- Block cipher --------------------------------------------------------------------------

// Per round: the subkey chunks XORed into the half rotated right by 4 (groups 1, 3, 5, 7) and
// into the half itself (groups 2, 4, 6, 8), each 6-bit chunk at bits 0, 8, 16 or 24.
alignas(64) uint32_t gSubkeys[16][2];

int KeyBit(const uint8_t key[8], int n) {
    // n counts from 1 and runs from the least significant bit of each byte: n = 1 is bit 0 of
    // key[0], n = 10 is bit 1 of key[1].
    return (key[(n - 1) / 8] >> ((n - 1) % 8)) & 1;
}

uint32_t RotateLeft28(uint32_t x, int n) {
    // x must fit in 28 bits. The mask drops what is shifted past bit 27, and the right shift
    // brings it back at the bottom: 0x8000000 rotated by 1 gives 1.
    return ((x << n) | (x >> (28 - n))) & 0x0FFFFFFFu;
}

inline uint64_t InitialPermutation(const uint8_t *in) {
    const auto &t = des::kIpTable;
    // A permutation moves each bit independently of the others, so the whole result is the OR of
    // one lookup per input byte.
    return t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]] | t[4][in[4]] | t[5][in[5]] |
           t[6][in[6]] | t[7][in[7]];
}

inline void FinalPermutation(uint32_t r16, uint32_t l16, uint8_t *out) {
    const auto &t = des::kFpTable;
    const uint64_t x = t[0][r16 & 255] | t[1][(r16 >> 8) & 255] | t[2][(r16 >> 16) & 255] |
                       t[3][r16 >> 24] | t[4][l16 & 255] | t[5][(l16 >> 8) & 255] |
                       t[6][(l16 >> 16) & 255] | t[7][l16 >> 24];
    // Bytes are taken out by shifting, lowest first, so the result does not depend on the byte
    // order of the machine.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(x >> (8 * i));
}

inline uint32_t Feistel(uint32_t half, const uint32_t subkey[2]) {
    const auto &sp = des::kSpTable;
    // The expansion of the half to 48 bits needs no step of its own: neighbouring 6-bit groups
    // share bits, so the odd groups are read from the rotated word and the even ones from the
    // unrotated word. The & 63 in the lookups drops the two spare bits of each byte.
    const uint32_t x = des::RotateRight(half, 4) ^ subkey[0];
    const uint32_t y = half ^ subkey[1];
    return sp[0][(x >> 24) & 63] | sp[2][(x >> 16) & 63] | sp[4][(x >> 8) & 63] | sp[6][x & 63] |
           sp[1][(y >> 24) & 63] | sp[3][(y >> 16) & 63] | sp[5][(y >> 8) & 63] | sp[7][y & 63];
}

// Runs `Lanes` independent blocks through the rounds side by side, so that the lookups of one
// block overlap the latency of the others. Every input block is read before any output byte
// is written.
template <bool Decrypt, int Lanes>
inline void CryptLanes(uint8_t *out, const uint8_t *in) {
    uint32_t a[Lanes];
    uint32_t b[Lanes];
#pragma GCC unroll 4
    for (int l = 0; l < Lanes; ++l) {
        const uint64_t halves = InitialPermutation(in + 8 * l);
        a[l] = static_cast<uint32_t>(halves);
        b[l] = static_cast<uint32_t>(halves >> 32);
    }
    // Two rounds per pass let a and b trade roles without a swap. Deciphering takes the same
    // subkeys backwards: the first pass uses 15 and 14, the last 1 and 0.
    for (int round = 0; round < 16; round += 2) {
        const uint32_t *first = gSubkeys[Decrypt ? 15 - round : round];
        const uint32_t *second = gSubkeys[Decrypt ? 14 - round : round + 1];
#pragma GCC unroll 4
        for (int l = 0; l < Lanes; ++l) a[l] ^= Feistel(b[l], first);
#pragma GCC unroll 4
        for (int l = 0; l < Lanes; ++l) b[l] ^= Feistel(a[l], second);
    }
#pragma GCC unroll 4
    // After an even number of rounds b holds the right half and a the left; DES feeds them to the
    // final permutation right half first.
    for (int l = 0; l < Lanes; ++l) FinalPermutation(b[l], a[l], out + 8 * l);
}

template <bool Decrypt>
void CryptRun(uint8_t *out, const uint8_t *in, size_t blocks) {
    constexpr int kLanes = 4;
    size_t i = 0;
    // Ten blocks make two runs of four and two single ones. Working in place holds because a run
    // has read its whole input before it stores anything.
    for (; i + kLanes <= blocks; i += kLanes) CryptLanes<Decrypt, kLanes>(out + 8 * i, in + 8 * i);
    for (; i < blocks; ++i) CryptLanes<Decrypt, 1>(out + 8 * i, in + 8 * i);
}

// ---- Key texts -----------------------------------------------------------------------------

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A character that is no hexadecimal digit counts as 0 and is not reported; in a token's
    // blocks the checksum has to reveal it.
    return 0;
}

size_t BoundedLength(const char *text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

int32_t CopyVerbatim(char *piece, const char *token, size_t length) {
    // The token may be null when the length is 0, and memcpy must not be given a null pointer. The
    // piece needs room for length + 1 characters.
    if (length != 0) std::memcpy(piece, token, length);
    piece[length] = '\0';
    return static_cast<int32_t>(length);
}

}  // namespace

// Replaces the one table that CipherBlock and CipherBlocks read, so a key stays in force until the
// next call, including the calls DecodeKeyToken makes.
void SetCipherKey(const uint8_t key[8]) {
    // C and D as 28-bit values, their first bit (C1, D1) most significant.
    uint32_t c = 0;
    uint32_t d = 0;
    for (int i = 0; i < 28; ++i) {
        c |= static_cast<uint32_t>(KeyBit(key, des::kPermutedChoice1[i])) << (27 - i);
        d |= static_cast<uint32_t>(KeyBit(key, des::kPermutedChoice1[28 + i])) << (27 - i);
    }
    for (int round = 0; round < 16; ++round) {
        // The shifts add up: each round rotates what the round before left, so the subkeys have to
        // be made in order.
        c = RotateLeft28(c, des::kLeftShifts[round]);
        d = RotateLeft28(d, des::kLeftShifts[round]);
        uint32_t chunks[2] = {0, 0};
        for (int j = 0; j < 48; ++j) {
            const int m = des::kPermutedChoice2[j];
            // m counts from 1 across C and then D: 1 is the top bit of C, 28 its lowest, 29 the
            // top bit of D and 56 its lowest.
            const uint32_t bit = m <= 28 ? (c >> (28 - m)) & 1 : (d >> (56 - m)) & 1;
            const int group = j / 6;
            // Within a group the first bit is the most significant: j = 0 lands 5 above the
            // group's shift, j = 5 on the shift itself.
            chunks[des::GroupInRotatedWord(group) ? 0 : 1] |=
                bit << (des::kGroupShift[group] + 5 - j % 6);
        }
        gSubkeys[round][0] = chunks[0];
        gSubkeys[round][1] = chunks[1];
    }
}

void CipherBlock(uint8_t out[8], const uint8_t in[8], int decrypt) {
    if (decrypt != 0) {
        CryptLanes<true, 1>(out, in);
    } else {
        CryptLanes<false, 1>(out, in);
    }
}

void CipherBlocks(uint8_t *out, const uint8_t *in, size_t blocks, int decrypt) {
    if (decrypt != 0) {
        CryptRun<true>(out, in, blocks);
    } else {
        CryptRun<false>(out, in, blocks);
    }
}

void MixKeyBlock(uint8_t keyBlock[8], const char *lowText, const char *highText, uint16_t mixSeed,
                 uint16_t mixMask) {
    static constexpr int kWordOrder[4] = {0, 2, 1, 3};
    const char *low = lowText != nullptr ? lowText : "";
    const char *high = highText != nullptr ? highText : "";
    uint16_t v = mixSeed;
    // The loop goes on while either text has characters; the one that has ended stays on its NUL
    // and adds zero. With "AB" and "C" the steps take 0x4341 and 0x0042, then stop, leaving the
    // other two words unchanged.
    for (int i = 0; i < 4 && (*low != '\0' || *high != '\0'); ++i) {
        // The low character is taken as signed: 0x80 and above also set the high byte.
        const auto lowPart = static_cast<uint16_t>(static_cast<int8_t>(*low));
        const auto highPart = static_cast<uint16_t>(static_cast<uint8_t>(*high) << 8);
        // v carries over, so each word depends on all the characters taken before it as well as
        // its own.
        v = static_cast<uint16_t>(v ^ (highPart | lowPart) ^ mixMask);
        uint8_t *word = keyBlock + 2 * kWordOrder[i];
        word[0] = static_cast<uint8_t>(word[0] ^ (v & 0xFF));
        word[1] = static_cast<uint8_t>(word[1] ^ (v >> 8));
        if (*low != '\0') ++low;
        if (*high != '\0') ++high;
    }
}

void MixKeyBlock(uint8_t keyBlock[8], const char *lowText, const char *highText) {
    MixKeyBlock(keyBlock, lowText, highText, kBuiltInKeyMaterial.mixSeed,
                kBuiltInKeyMaterial.mixMask);
}

void TokenChecksum(const uint8_t *plain, size_t length, uint32_t checksumSeed, char digits[8]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    uint32_t x = checksumSeed;
    // One to three bytes after the last whole word do not count: a length of 10 covers 8 bytes,
    // and one below 4 gives the seed itself.
    for (size_t k = 0; k + 4 <= length; k += 4) {
        x ^= static_cast<uint32_t>(plain[k]) | static_cast<uint32_t>(plain[k + 1]) << 8 |
             static_cast<uint32_t>(plain[k + 2]) << 16 | static_cast<uint32_t>(plain[k + 3]) << 24;
    }
    for (int i = 0; i < 8; ++i) digits[i] = kHex[(x >> (28 - 4 * i)) & 15];
}

// A token is a block count digit, two hexadecimal digits of plain length, 16 digits per block and
// 8 checksum digits. A length of 10 needs 2 blocks: "20A", cipher digits at 3 to 34, checksum at
// 35 to 42. Eight blocks take 3 + 128 + 8 = 139 characters, which is kMaxTokenChars.
int32_t DecodeKeyToken(char *piece, const char *token, const uint8_t key[8],
                       uint32_t checksumSeed) {
    // Never look past the token's NUL: characters beyond its end count as NUL. The piece area
    // holds at most kMaxTokenChars characters and the NUL.
    const size_t length = token != nullptr ? BoundedLength(token, kMaxTokenChars) : 0;
    const auto at = [&](size_t position) { return position < length ? token[position] : '\0'; };
    if (length < 3) return CopyVerbatim(piece, token, length);

    const int blocks = token[0] - '0';
    const int plainLength = HexValue(token[1]) * 16 + HexValue(token[2]);
    // This check also bounds the deciphering below to 64 bytes of the piece. A first character
    // below '0' makes blocks negative, which cannot equal the rounded-up length.
    if (blocks > 8 || plainLength > kMaxTokenPlainBytes || blocks != (plainLength + 7) / 8) {
        return CopyVerbatim(piece, token, length);
    }

    auto *plain = reinterpret_cast<uint8_t *>(piece);
    // This overwrites the shared subkey table, so whoever deciphers with another key must load it
    // again afterwards.
    SetCipherKey(key);
    for (int b = 0; b < blocks; ++b) {
        uint8_t block[8];
        for (int i = 0; i < 8; ++i) {
            const size_t p = 3 + 16 * static_cast<size_t>(b) + 2 * static_cast<size_t>(i);
            block[i] = static_cast<uint8_t>(HexValue(at(p)) * 16 + HexValue(at(p + 1)));
        }
        CipherBlock(plain + 8 * b, block, 1);
    }

    char expected[8];
    // The sum covers the stated plain length, not the filler that completes the last block.
    TokenChecksum(plain, static_cast<size_t>(plainLength), checksumSeed, expected);
    const size_t checksumAt = 3 + 16 * static_cast<size_t>(blocks);
    bool matches = true;
    // A missing character reads as NUL, which equals no digit, so a token cut short does not
    // match; nor do lower-case letters.
    for (size_t i = 0; i < 8; ++i) matches = matches && at(checksumAt + i) == expected[i];

    size_t result = static_cast<size_t>(plainLength);
    if (!matches) {
        // The token's own text stands in for the plain text. A token shorter than its length
        // field gives no more than it has, so that no piece outgrows its token.
        result = std::min(result, length);
        std::memcpy(piece, token, result);
        const size_t deciphered = 8 * static_cast<size_t>(blocks);
        // Deciphered bytes beyond the copied text must not stay in the piece. If the "20A" token
        // ends after 5 characters, 5 are copied and the other 11 of the 16 are cleared.
        if (deciphered > result) Wipe(piece + result, deciphered - result);
    }
    piece[result] = '\0';
    return static_cast<int32_t>(result);
}

int32_t DecodeKeyToken(char *piece, const char *token, const uint8_t key[8]) {
    return DecodeKeyToken(piece, token, key, kBuiltInKeyMaterial.tokenChecksumSeed);
}

void KeyTextKey(const KeyMaterial &material, uint8_t key[8]) {
    // The copy has to come first, because MixKeyBlock XORs into what the block already holds.
    std::copy(material.initialKeyBlock.begin(), material.initialKeyBlock.end(), key);
    MixKeyBlock(key, material.lowPhrase.data(), material.highPhrase.data(), material.mixSeed,
                material.mixMask);
}

int32_t DecodeKeyText(char *text, const KeyMaterial &material) {
    if (text == nullptr) return -1;
    // A text without the prefix becomes empty and returns 0, which keeps it apart from the -1 for
    // null.
    if (std::strncmp(text, kKeyTextPrefix, kKeyTextPrefixChars) != 0) {
        text[0] = '\0';
        return 0;
    }
    uint8_t key[8];
    KeyTextKey(material, key);

    // The output starts seven bytes ahead of the body and no piece is longer than its token,
    // so writing in place never reaches a token still to be read.
    size_t written = 0;
    bool cutPending = true;
    size_t position = kKeyTextPrefixChars;
    char token[kTokenPieceBytes];
    char piece[kTokenPieceBytes];
    for (;;) {
        while (text[position] == '!') ++position;
        if (text[position] == '\0') break;
        size_t end = position;
        while (text[end] != '\0' && text[end] != '!') ++end;
        // Noted before the separator is overwritten: afterwards both cases look alike, and going
        // on past the text's own NUL would read beyond its end.
        const bool last = text[end] == '\0';
        text[end] = '\0';

        std::memset(token, 0, sizeof token);
        // A longer token is cut to 139 characters; the cleared buffer is one larger, so a NUL
        // always follows.
        std::memcpy(token, text + position, std::min(end - position, kMaxTokenChars));
        const int32_t pieceLength = DecodeKeyToken(piece, token, key, material.tokenChecksumSeed);
        if (pieceLength > 0) {
            size_t from = 0;
            if (cutPending) {
                cutPending = false;
                // A first piece shorter than three bytes is dropped whole and still uses up the
                // cut: with 2 bytes nothing is written, and the next piece is kept entire.
                from = std::min(static_cast<size_t>(pieceLength), kKeyTextDroppedBytes);
            }
            const size_t count = static_cast<size_t>(pieceLength) - from;
            std::memcpy(text + written, piece + from, count);
            written += count;
        }
        if (last) break;
        position = end + 1;
    }
    // Remains of the undecoded text can stay behind this NUL; PreparePatternKey clears them with
    // the rest of its buffers.
    text[written] = '\0';
    Wipe(token, sizeof token);
    Wipe(piece, sizeof piece);
    Wipe(key, sizeof key);
    return static_cast<int32_t>(written);
}

int32_t DecodeKeyText(char *text) {
    return DecodeKeyText(text, kBuiltInKeyMaterial);
}

// Both work buffers must hold kKeyWorkBytes. The key texts are copied into them because decoding
// works in place and the built-in material is constant.
void PreparePatternKey(char *workA, char *workB) {
    uint8_t keyBlock[8];
    std::copy(kBuiltInKeyMaterial.initialKeyBlock.begin(),
              kBuiltInKeyMaterial.initialKeyBlock.end(), keyBlock);
    std::memcpy(workA, kBuiltInKeyMaterial.keyTextA.data(), kKeyTextAChars + 1);
    std::memcpy(workB, kBuiltInKeyMaterial.keyTextB.data(), kKeyTextBChars + 1);
    // Damaged key texts decode to something all the same; the pattern key is then wrong and
    // the container shows it as an archive that does not open.
    DecodeKeyText(workA);
    DecodeKeyText(workB);
    MixKeyBlock(keyBlock, workA, workB);
    // Must come after both DecodeKeyText calls, which load the key-text key into the same table;
    // done earlier, the pattern key would be lost.
    SetCipherKey(keyBlock);
    // The whole buffer is cleared, not just the 67 or 51 bytes copied in, because callers are
    // promised zeros throughout.
    Wipe(workA, kKeyWorkBytes);
    Wipe(workB, kKeyWorkBytes);
    Wipe(keyBlock, sizeof keyBlock);
}

uint8_t PlainMask() {
    return kBuiltInKeyMaterial.plainMask;
}

const KeyMaterial &BuiltInKeyMaterial() {
    // The reference is to a compile-time constant, so it stays valid for the whole run and can be
    // used during static initialisation.
    return kBuiltInKeyMaterial;
}

}  // namespace nol
