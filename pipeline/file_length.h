// The length of an open file as the pipelines' formats measure it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace nol {

// Found by seeking to its end and back to its start; -1 when it cannot be measured or does not
// fit the signed 32-bit lengths of the formats.
inline int64_t LengthOfOpenFile(std::FILE *file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(file);
    if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
    if (end < 0 || static_cast<uint64_t>(end) > static_cast<uint64_t>(INT32_MAX)) return -1;
    return end;
}

}  // namespace nol
