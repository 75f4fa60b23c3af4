// The encrypted pattern file: a 1024-byte header, a tail byte and the DES blocks of a one-entry
// zip archive holding the masked plain content.
#pragma once

#include <cstdint>
#include <memory>

#include "util/text.h"

namespace nol {

inline constexpr int32_t CRYPT_OK = 0;
inline constexpr int32_t CRYPT_NO_INPUT = -2;
inline constexpr int32_t CRYPT_NO_MEMORY = -3;
inline constexpr int32_t CRYPT_BAD_HEADER = -4;
inline constexpr int32_t CRYPT_BAD_ARCHIVE = -5;
inline constexpr int32_t CRYPT_ZIP_FAILED = -6;
inline constexpr int32_t CRYPT_EXTRACT_FAILED = -7;

inline constexpr int32_t kContainerHeaderBytes = 1024;
inline constexpr const char *kArchiveEntryName = "kavroptn.txt";

using UniqueBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Converts plain bytes to a whole encrypted pattern file (encrypt != 0) or back. On success
// `output` owns the result and `outputLength` its length (decrypting: the entry's content
// followed by one NUL that the length does not count). On failure `output` stays null.
int32_t CryptPatternBuffer(const uint8_t *input, int32_t inputLength, UniqueBytes *output,
                           uint32_t *outputLength, int encrypt);

// Packs `data` into a new one-entry zip archive named `entryName`, built in a buffer that starts
// at 1 MiB and grows by whole MiB; null (and archiveLength 0) on failure.
UniqueBytes ZipToMemory(const uint8_t *data, int32_t dataLength, const char *entryName,
                        int32_t *archiveLength);

}  // namespace nol
