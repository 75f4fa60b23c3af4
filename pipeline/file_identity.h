// A regular file's identity as the commit journal records it and recovery checks it: its size and
// the CRC-32 of its bytes, taken from the bytes as they were written or read back from the disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/text.h"

namespace nol {

struct FileIdentity {
    bool present = false;
    uint64_t size = 0;
    uint32_t crc = 0;  // CRC-32 of the file's bytes
};

// The identity of a file that holds exactly these bytes.
FileIdentity IdentityOfBytes(const void *bytes, size_t size);

// The size and CRC-32 of the file at `path` as it is on disk, read whole. False when it cannot be
// opened or read.
bool MeasureFile(const String &path, FileIdentity *identity);

}  // namespace nol
