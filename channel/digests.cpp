/*
 * Converts bytes to and from hexadecimal text and computes SHA-256 digests through libsodium.
 * Memory is hashed in one call, while a file is read in 64 KiB pieces fed to an incremental state,
 * so a large file need not fit in memory. Both hashing paths call SodiumReady first. The parser
 * and the file reader return null on failure, never a partial result.
 */
#include "channel/digests.h"

#include <sodium.h>

#include <vector>

#include "channel/sodium_ready.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace nol::channel {

std::string HexOf(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> BytesOfHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
        // HexValue gives -1 for a non-digit, so both halves are tested before they are combined.
        // "4a" gives 4 * 16 + 10 = 74; empty text passes and gives an empty string.
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

Sha256 Sha256Of(std::span<const uint8_t> bytes) {
    (void)SodiumReady();  // the hash needs no random source, only the processor checks
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::optional<FileDigest> Sha256OfFile(const std::string &path) {
    const std::optional<String> wide = platform::Utf8ToUtf16(path);
    if (!wide) return std::nullopt;
    platform::UniqueFile file(platform::OpenFileForReading(wide->c_str()));
    if (!file) return std::nullopt;
    (void)SodiumReady();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    FileDigest result;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0) {
            crypto_hash_sha256_update(&state, buffer.data(), got);
            result.size += got;
        }
        // A short read means the end or an error, and only ferror tells them apart. A file of
        // exactly 65536 bytes needs a second read, which returns 0.
        if (got < buffer.size()) {
            if (std::ferror(file.get())) return std::nullopt;
            break;
        }
    }
    crypto_hash_sha256_final(&state, result.sha256.data());
    return result;
}

}  // namespace nol::channel
