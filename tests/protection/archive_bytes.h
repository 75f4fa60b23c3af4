// Test helpers for encrypted pattern files: take the archive out of a container and put an
// archive into one with the pattern cipher, and read the fields of a one-entry zip archive.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protection/cipher.h"

namespace nol::test {

inline constexpr size_t kPrefix = 1025;  // header and tail byte

inline void LoadPatternKey() {
    char a[256] = {}, b[256] = {};
    PreparePatternKey(a, b);
}

// The archive inside `container`, deciphered block by block (the container must be well formed).
inline std::string DecipherArchive(const std::string &container) {
    if (container.size() <= kPrefix) return {};
    LoadPatternKey();
    std::string blocks = container.substr(kPrefix);
    blocks.resize((blocks.size() + 7) / 8 * 8, '\0');
    CipherBlocks(reinterpret_cast<uint8_t *>(blocks.data()),
                 reinterpret_cast<const uint8_t *>(blocks.data()), blocks.size() / 8, 1);
    const size_t tail = static_cast<uint8_t>(container[1024]);
    const size_t keep = tail == 0 ? 8 : tail;
    blocks.resize(blocks.size() - 8 + keep);
    return blocks;
}

// A container around `archive`, written as the library writes one.
inline std::string EncipherArchive(const std::string &archive) {
    std::string out(kPrefix, '\0');
    out[0] = 1;
    out[1] = 1;
    out[1024] = static_cast<char>(archive.size() % 8);
    std::string blocks = archive;
    blocks.resize((blocks.size() + 7) / 8 * 8, '\0');
    LoadPatternKey();
    CipherBlocks(reinterpret_cast<uint8_t *>(blocks.data()),
                 reinterpret_cast<const uint8_t *>(blocks.data()), blocks.size() / 8, 0);
    return out + blocks;
}

inline uint32_t Le16(const std::string &s, size_t at) {
    return static_cast<uint8_t>(s.at(at)) |
           static_cast<uint32_t>(static_cast<uint8_t>(s.at(at + 1))) << 8;
}
inline uint32_t Le32(const std::string &s, size_t at) {
    return Le16(s, at) | Le16(s, at + 2) << 16;
}
inline void PutLe32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.at(at + i) = static_cast<char>(v >> (8 * i));
}

// The fields of a zip header that the container format fixes.
struct ZipHeader {
    uint32_t flags, method, time, date, crc, compressedSize, size, nameLength, extraLength;
    std::string name;
};

// A local file header at `at`.
inline ZipHeader ReadLocalHeader(const std::string &zip, size_t at) {
    EXPECT_EQ(Le32(zip, at), 0x04034b50u) << "local header signature";
    ZipHeader h{Le16(zip, at + 6),  Le16(zip, at + 8),
                Le16(zip, at + 10), Le16(zip, at + 12),
                Le32(zip, at + 14), Le32(zip, at + 18),
                Le32(zip, at + 22), Le16(zip, at + 26),
                Le16(zip, at + 28), {}};
    h.name = zip.substr(at + 30, h.nameLength);
    return h;
}

// The offset of the end-of-central-directory record (the archive has no comment).
inline size_t EndRecordOffset(const std::string &zip) {
    return zip.size() - 22;
}

// A central directory header at `at`; also returns its comment length, attributes and the offset
// of its local header.
struct CentralHeader {
    ZipHeader h;
    uint32_t commentLength, internalAttributes, externalAttributes, localOffset;
};
inline CentralHeader ReadCentralHeader(const std::string &zip, size_t at) {
    EXPECT_EQ(Le32(zip, at), 0x02014b50u) << "central header signature";
    CentralHeader c{{Le16(zip, at + 8),
                     Le16(zip, at + 10),
                     Le16(zip, at + 12),
                     Le16(zip, at + 14),
                     Le32(zip, at + 16),
                     Le32(zip, at + 20),
                     Le32(zip, at + 24),
                     Le16(zip, at + 28),
                     Le16(zip, at + 30),
                     {}},
                    Le16(zip, at + 32),
                    Le16(zip, at + 36),
                    Le32(zip, at + 38),
                    Le32(zip, at + 42)};
    c.h.name = zip.substr(at + 46, c.h.nameLength);
    return c;
}

}  // namespace nol::test
