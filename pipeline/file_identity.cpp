// FileIdentity: the size and CRC-32 of a file's bytes.
#include "pipeline/file_identity.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"

namespace nol {
namespace {

// zlib takes a 32-bit length: longer runs go in pieces.
uLong AddToCrc(uLong sum, const unsigned char *bytes, size_t size) {
    constexpr size_t kPiece = size_t{1} << 30;
    while (size > 0) {
        const size_t piece = std::min(size, kPiece);
        // The piece is at most 2^30 bytes, so the cast loses nothing. A size of 0 skips the loop
        // and returns the sum unchanged.
        sum = crc32(sum, bytes, static_cast<uInt>(piece));
        bytes += piece;
        size -= piece;
    }
    return sum;
}

}  // namespace

// No bytes at all still give a present identity, with size 0 and CRC 0, which differs from an
// absent file by the flag alone.
FileIdentity IdentityOfBytes(const void *bytes, size_t size) {
    FileIdentity identity;
    identity.present = true;
    identity.size = size;
    identity.crc = static_cast<uint32_t>(
        AddToCrc(crc32(0, nullptr, 0), static_cast<const unsigned char *>(bytes), size));
    return identity;
}

// Writes to `identity` only once the whole file has been read; on failure it keeps its former
// content.
bool MeasureFile(const String &path, FileIdentity *identity) {
    platform::UniqueFile file(platform::OpenFileForReading(path.c_str()));
    if (!file) return false;
    uLong sum = crc32(0, nullptr, 0);
    uint64_t total = 0;
    unsigned char buffer[1 << 16];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        sum = AddToCrc(sum, buffer, got);
        total += got;
        // A short read means the end or an error, and ferror below tells which. A file of exactly
        // 65536 bytes takes a second read, which gets 0.
        if (got < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return false;
    identity->present = true;
    identity->size = total;
    identity->crc = static_cast<uint32_t>(sum);
    return true;
}

}  // namespace nol
