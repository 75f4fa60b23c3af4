// Key-text encoding: the mirror image of DecodeKeyToken and DecodeKeyText.
#include "protection/key_text_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nol {
namespace {

// Builds key text that the matching decoder can read. EncodeKeyText derives one key, cuts the
// plain text into chunks and joins the tokens that EncodeKeyToken makes of them. Each token
// carries its own length and checksum, so the zero filling of its last block can be told from
// content.
void AppendHexByte(std::string &text, uint8_t byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
}

}  // namespace

std::string EncodeKeyToken(std::string_view plain, const uint8_t key[8], uint32_t checksumSeed) {
    if (plain.size() > static_cast<size_t>(kMaxTokenPlainBytes)) {
        throw std::length_error("a key-text token holds at most 64 plain bytes");
    }
    const size_t blocks = (plain.size() + 7) / 8;
    uint8_t data[kMaxTokenPlainBytes] = {};
    std::memcpy(data, plain.data(), plain.size());

    std::string token;
    // At most 8 blocks, so the count stays one digit. 17 plain bytes start the token with 3 and
    // then 11, the length in hexadecimal.
    token += static_cast<char>('0' + blocks);
    AppendHexByte(token, static_cast<uint8_t>(plain.size()));
    char checksum[8];
    // Taken before CipherBlocks overwrites data in place, and over the plain bytes without their
    // filling.
    TokenChecksum(data, plain.size(), checksumSeed, checksum);

    SetCipherKey(key);
    CipherBlocks(data, data, blocks, 0);
    for (size_t i = 0; i < 8 * blocks; ++i) AppendHexByte(token, data[i]);
    token.append(checksum, sizeof checksum);
    std::fill(std::begin(data), std::end(data), uint8_t{0});
    return token;
}

std::string EncodeKeyText(std::string_view plain, const KeyMaterial &material) {
    uint8_t key[8];
    KeyTextKey(material, key);
    std::string text = kKeyTextPrefix;
    const auto chunk = static_cast<size_t>(kMaxTokenPlainBytes);
    // 100 bytes become tokens of 64 and 36; empty input yields the bare prefix.
    for (size_t at = 0; at < plain.size(); at += chunk) {
        if (at != 0) text += '!';
        text += EncodeKeyToken(plain.substr(at, chunk), key, material.tokenChecksumSeed);
    }
    return text;
}

}  // namespace nol
