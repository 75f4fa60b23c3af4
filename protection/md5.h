// MD5 (RFC 1321) of everything that can be read from an open file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace nol {

// Reads `file` to its end (the read size does not change the digest), closes it (whatever happened) and returns
// the process-wide result buffer: the 16 digest bytes followed by a zero byte that is never
// overwritten.
const uint8_t *Md5OfFile(std::FILE *file);

}  // namespace nol
