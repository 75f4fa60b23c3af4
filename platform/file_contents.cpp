// The whole-file read, over the platform's own file calls.
#include <new>

#include "platform/platform.h"

namespace nol::platform {

ReadStatus ReadWholeFile(const NolChar *path, uint64_t limit, std::vector<uint8_t> *out,
                         uint64_t *size) {
    UniqueFile file(OpenFileForReading(path));
    if (!file) {
        const uint32_t error = LastError();
        return error == kErrorFileNotFound || error == kErrorPathNotFound ? ReadStatus::kMissing
                                                                          : ReadStatus::kOpenFailed;
    }
    uint64_t measured = 0;
    if (!GetFileSize(path, &measured)) return ReadStatus::kReadFailed;
    if (size != nullptr) *size = measured;
    if (measured > limit) return ReadStatus::kTooLarge;
    try {
        out->assign(static_cast<size_t>(measured), 0);
    } catch (const std::bad_alloc &) {
        return ReadStatus::kOutOfMemory;
    }
    const bool whole =
        out->empty() || std::fread(out->data(), 1, out->size(), file.get()) == out->size();
    // A file that grew while it was read would be taken with the wrong size.
    return whole && std::fgetc(file.get()) == EOF && !std::ferror(file.get())
               ? ReadStatus::kOk
               : ReadStatus::kReadFailed;
}

}  // namespace nol::platform
