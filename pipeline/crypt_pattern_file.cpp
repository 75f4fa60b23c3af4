// PatternSession::CryptPatternFile: one pattern file converted whole, in memory, between its plain
// form and its encrypted form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pipeline/ansi_path.h"
#include "pipeline/file_identity.h"
#include "pipeline/pattern_session.h"
#include "pipeline/working_file.h"
#include "platform/platform.h"
#include "protection/cipher.h"
#include "protection/container.h"
#include "util/log.h"

namespace nol {

namespace {

void MaskBytes(uint8_t *bytes, size_t length) {
    const uint8_t mask = PlainMask();
    for (size_t i = 0; i < length; ++i) bytes[i] ^= mask;
}

// The stored code after a failed conversion; 0 lets the calling pipeline store the code that
// fits the file at hand.
int32_t CodeForCryptResult(int32_t result) {
    switch (result) {
        case CRYPT_NO_MEMORY:
            return ERR_OUT_OF_MEMORY;
        case CRYPT_ZIP_FAILED:
            return ERR_GENERIC;
        default:
            return ERR_SUCCESS;
    }
}

}  // namespace

bool PatternSession::CryptPatternFile(const NolChar *sourcePath, const NolChar *destinationPath,
                                      bool encrypt, FileIdentity *written) {
    // The formats' lengths are signed 32-bit: a larger file cannot be read as one.
    std::vector<uint8_t> plain;
    uint64_t size = 0;
    switch (platform::ReadWholeFile(sourcePath, INT32_MAX, &plain, &size)) {
        case platform::ReadStatus::kOk:
            break;
        case platform::ReadStatus::kMissing:
        case platform::ReadStatus::kOpenFailed:
            return Fail(ERR_DISK_ACCESS, "Can not open file(%s). Please make sure the file exists.",
                        AnsiPath(sourcePath).text());
        case platform::ReadStatus::kOutOfMemory:
            return Fail(ERR_OUT_OF_MEMORY,
                        "Buffer allocation failed for reading file (%s). Length: %d",
                        AnsiPath(sourcePath).text(), static_cast<int32_t>(size));
        case platform::ReadStatus::kTooLarge:
        case platform::ReadStatus::kReadFailed:
            return Fail(ERR_DISK_ACCESS, "Read file(%s) failed.", AnsiPath(sourcePath).text());
    }
    const auto length = static_cast<int32_t>(plain.size());

    if (encrypt) MaskBytes(plain.data(), plain.size());
    UniqueBytes converted;
    uint32_t convertedLength = 0;
    // An empty file still hands over a pointer, as every buffer of the container routine is one.
    static constexpr uint8_t kNoBytes[1] = {0};
    const int32_t result = CryptPatternBuffer(plain.empty() ? kNoBytes : plain.data(), length,
                                              &converted, &convertedLength, encrypt ? 1 : 0);
    std::vector<uint8_t>().swap(plain);
    if (result != CRYPT_OK) {
        return Fail(CodeForCryptResult(result), "Encrypt/Decrypt failed. Return code: [%d].",
                    result);
    }

    // Decrypted content goes to a working file of the temporary folder; encrypted content to a
    // fresh name its caller chose (a staged file of a set), made durable before it is closed.
    platform::UniqueFile destination(
        encrypt ? platform::CreateNewFile(destinationPath, platform::FileContent::kShared)
                : CreateWorkingFile(destinationPath));
    if (!destination) {
        return Fail(ERR_DISK_ACCESS, "Can not open file(%s) for write.",
                    AnsiPath(destinationPath).text());
    }
    if (!encrypt) MaskBytes(converted.get(), convertedLength);
    const bool whole = platform::WriteFile(destination.get(), converted.get(), convertedLength) &&
                       (!encrypt || platform::FlushFile(destination.get()));
    // A failed close can lose buffered bytes just as a short write does.
    const bool closed = platform::CloseFile(destination.release());
    if (!whole || !closed) {
        platform::DeleteFile(destinationPath);  // made by this call: no partial file stays
        return Fail(ERR_DISK_ACCESS, "Write file(%s) failed.", AnsiPath(destinationPath).text());
    }
    // Every byte of the buffer is in the file now, exactly as written (masked, for a decrypted
    // one): its identity is that of the buffer, without reading the file back.
    if (written != nullptr) *written = IdentityOfBytes(converted.get(), convertedLength);
    return true;
}

}  // namespace nol
