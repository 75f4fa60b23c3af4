// The pattern cipher: DES (FIPS 46) with bits numbered from the least significant bit of each
// byte, the key-block mixer, the "!CRYPT!" key-text decoder and the pattern key preparation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nol {

// Computes the 16 round subkeys of `key` into the process-wide subkey table.
void SetCipherKey(const uint8_t key[8]);

// Enciphers (decrypt == 0) or deciphers one 8-byte block with the table; `out` may be `in`.
void CipherBlock(uint8_t out[8], const uint8_t in[8], int decrypt);

// The same for `blocks` consecutive 8-byte blocks (electronic codebook), in place allowed.
// `out` and `in` are either the same place or do not overlap.
void CipherBlocks(uint8_t *out, const uint8_t *in, size_t blocks, int decrypt);

// Mixes the first four characters of two texts into `keyBlock` (words W0, W2, W1, W3).
void MixKeyBlock(uint8_t keyBlock[8], const char *lowText, const char *highText);

// Decodes one token into `piece` (at least 140 bytes) with the key-text key; returns the length
// of the piece, which is followed by a NUL.
int32_t DecodeKeyToken(char *piece, const char *token, const uint8_t key[8]);

// Decodes a "!CRYPT!" text in place; -1 for null, otherwise the decoded length.
int32_t DecodeKeyText(char *text);

// Loads the pattern key into the subkey table, using two 256-byte work buffers that are all
// zero on return.
void PreparePatternKey(char *workA, char *workB);

// The 8-bit mask applied to the plain content of every pattern file.
uint8_t PlainMask();

// ---- Key material -------------------------------------------------------------------------

inline constexpr char kKeyTextPrefix[] = "!CRYPT!";
inline constexpr size_t kKeyTextPrefixChars = 7;
inline constexpr size_t kLowPhraseChars = 16;
inline constexpr size_t kHighPhraseChars = 17;
inline constexpr size_t kKeyTextAChars = 66;  // prefix and 59 characters of token text
inline constexpr size_t kKeyTextBChars = 50;  // prefix and 43 characters of token text
inline constexpr size_t kKeyWorkBytes = 256;  // each work buffer of PreparePatternKey
inline constexpr size_t kTokenPieceBytes = 140;
inline constexpr size_t kMaxTokenChars = 139;
inline constexpr int32_t kMaxTokenPlainBytes = 64;
inline constexpr size_t kKeyTextDroppedBytes = 3;  // cut from the first non-empty piece

// One complete set of key-material values: the set this build was made with, or a new one
// made by the key tool. Texts are NUL-terminated.
struct KeyMaterial {
    std::array<uint8_t, 8> initialKeyBlock{};
    uint16_t mixSeed = 0;
    uint16_t mixMask = 0;
    std::array<char, kLowPhraseChars + 1> lowPhrase{};
    std::array<char, kHighPhraseChars + 1> highPhrase{};
    std::array<char, kKeyTextAChars + 1> keyTextA{};
    std::array<char, kKeyTextBChars + 1> keyTextB{};
    uint32_t tokenChecksumSeed = 0;
    uint8_t plainMask = 0;
};

// The key material of this build (from the key file it was configured with).
const KeyMaterial &BuiltInKeyMaterial();

// The operations above with explicit key material instead of the built-in values.
void MixKeyBlock(uint8_t keyBlock[8], const char *lowText, const char *highText, uint16_t mixSeed,
                 uint16_t mixMask);
int32_t DecodeKeyToken(char *piece, const char *token, const uint8_t key[8], uint32_t checksumSeed);
int32_t DecodeKeyText(char *text, const KeyMaterial &material);

// The key-text key: initialKeyBlock mixed with lowPhrase (low bytes) and highPhrase (high bytes).
void KeyTextKey(const KeyMaterial &material, uint8_t key[8]);

// The eight upper-case hexadecimal digits that close a token whose plain text is `plain`
// (`length` bytes): the seed XOR every complete little-endian 32-bit word.
void TokenChecksum(const uint8_t *plain, size_t length, uint32_t checksumSeed, char digits[8]);

}  // namespace nol
