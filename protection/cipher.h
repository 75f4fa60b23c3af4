// The pattern cipher: DES (FIPS 46) with bits numbered from the least significant bit of each
// byte, the key-block mixer, the "!CRYPT!" key-text decoder and the pattern key preparation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nol {

// Computes the 16 round subkeys of `key` into the process-wide subkey table.
void SetCipherKey(const uint8_t key[8]);

// Enciphers (decrypt == 0) or deciphers one 8-byte block with the table; `out` may be `in`.
void CipherBlock(uint8_t out[8], const uint8_t in[8], int decrypt);

// The same for `blocks` consecutive 8-byte blocks (electronic codebook), in place allowed.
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

}  // namespace nol
