// The inverse of the "!CRYPT!" key-text decoder, for making new key material.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protection/cipher.h"

namespace nol {

// Enciphers `plain` (at most 64 bytes) into one token under `key`: block count, length, the
// blocks in upper-case hexadecimal (the last one filled up with zero bytes) and the checksum.
// Loads `key` into the subkey table. Throws std::length_error for a longer plain text.
std::string EncodeKeyToken(std::string_view plain, const uint8_t key[8], uint32_t checksumSeed);

// Makes a "!CRYPT!" text from `plain`, in tokens of up to 64 bytes, under the key-text key of
// `material`. Decoding drops the first three bytes of the first token, so the text decodes to
// `plain` without its first three bytes. Loads the key-text key into the subkey table.
std::string EncodeKeyText(std::string_view plain, const KeyMaterial &material);

}  // namespace nol
