// The digests a channel names its files by: SHA-256 of bytes and of files, and their hexadecimal
// form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nol::channel {

using Sha256 = std::array<uint8_t, 32>;

// Lower-case hexadecimal, two digits per byte.
std::string HexOf(std::span<const uint8_t> bytes);
// The bytes of an even-length hexadecimal text (either case); null for anything else.
std::optional<std::string> BytesOfHex(std::string_view hex);

Sha256 Sha256Of(std::span<const uint8_t> bytes);

// The SHA-256 of the regular file at `path` (UTF-8) and its size, read in pieces; null when it
// cannot be opened or read (a folder, FIFO or device is refused unread).
struct FileDigest {
    Sha256 sha256{};
    uint64_t size = 0;
};
std::optional<FileDigest> Sha256OfFile(const std::string &path);

}  // namespace nol::channel
