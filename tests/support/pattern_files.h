// Encrypted pattern files for tests, made and read with the library's own container routine.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "protection/cipher.h"
#include "protection/container.h"
#include "support/temp_dir.h"

namespace nol::test {

// Writes `plain` as an encrypted pattern file at `path`.
inline void WritePatternFile(const std::filesystem::path &path, const std::string &plain) {
    std::string masked = plain;
    for (char &c : masked) c = static_cast<char>(c ^ PlainMask());
    UniqueBytes out;
    uint32_t length = 0;
    const int32_t rc = CryptPatternBuffer(reinterpret_cast<const uint8_t *>(masked.data()),
                                          static_cast<int32_t>(masked.size()), &out, &length, 1);
    ASSERT_EQ(rc, CRYPT_OK) << path;
    WriteFile(path, std::string(reinterpret_cast<const char *>(out.get()), length));
}

// The plain content of the encrypted pattern file at `path`.
inline std::string ReadPatternFile(const std::filesystem::path &path) {
    const std::string container = ReadFile(path);
    UniqueBytes out;
    uint32_t length = 0;
    const int32_t rc = CryptPatternBuffer(reinterpret_cast<const uint8_t *>(container.data()),
                                          static_cast<int32_t>(container.size()), &out, &length, 0);
    if (rc != CRYPT_OK) {
        ADD_FAILURE() << "not a pattern file: " << path << " (" << rc << ")";
        return {};
    }
    std::string plain(reinterpret_cast<const char *>(out.get()), length);
    for (char &c : plain) c = static_cast<char>(c ^ PlainMask());
    return plain;
}

}  // namespace nol::test
