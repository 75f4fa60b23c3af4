// PatternSession::CryptPatternFile: one pattern file converted whole, in memory, between its plain
// form and its encrypted form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pipeline/ansi_path.h"
#include "pipeline/file_length.h"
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
                                      bool encrypt) {
    platform::UniqueFile source(platform::OpenFileForReading(sourcePath));
    if (!source) {
        return Fail(ERR_DISK_ACCESS, "Can not open file(%s). Please make sure the file exists.",
                    AnsiPath(sourcePath).text());
    }
    const int64_t measured = LengthOfOpenFile(source.get());
    if (measured < 0) {
        return Fail(ERR_DISK_ACCESS, "Read file(%s) failed.", AnsiPath(sourcePath).text());
    }
    const auto length = static_cast<int32_t>(measured);

    // One byte at least, so that an empty file is not taken for a failed allocation.
    UniqueBytes plain(static_cast<uint8_t *>(std::malloc(length != 0 ? size_t(length) : 1)));
    if (!plain) {
        return Fail(ERR_OUT_OF_MEMORY, "Buffer allocation failed for reading file (%s). Length: %d",
                    AnsiPath(sourcePath).text(), length);
    }
    if (std::fread(plain.get(), 1, static_cast<size_t>(length), source.get()) !=
        static_cast<size_t>(length)) {
        return Fail(ERR_DISK_ACCESS, "Read file(%s) failed.", AnsiPath(sourcePath).text());
    }
    source.reset();

    if (encrypt) MaskBytes(plain.get(), static_cast<size_t>(length));
    UniqueBytes converted;
    uint32_t convertedLength = 0;
    const int32_t result =
        CryptPatternBuffer(plain.get(), length, &converted, &convertedLength, encrypt ? 1 : 0);
    plain.reset();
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
    const bool written = platform::WriteFile(destination.get(), converted.get(), convertedLength) &&
                         (!encrypt || platform::FlushFile(destination.get()));
    // A failed close can lose buffered bytes just as a short write does.
    const bool closed = platform::CloseFile(destination.release());
    if (!written || !closed) {
        platform::DeleteFile(destinationPath);  // made by this call: no partial file stays
        return Fail(ERR_DISK_ACCESS, "Write file(%s) failed.", AnsiPath(destinationPath).text());
    }
    return true;
}

}  // namespace nol
