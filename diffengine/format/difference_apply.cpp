/*
 * Checks a difference against the old content and rebuilds the new content from it, reporting the
 * outcome as an ApplyCode. ApplyInMemory chains the steps: parse, compare the old size and hash,
 * compare the payload checksum, decode, compare the new hash. A step runs only while the code is
 * still kOk, so the first failure is the one returned. The Reconstruct overloads differ in who
 * owns the output and end in ReconstructInto.
 */
#include "diffengine/format/difference_apply.h"

#include <new>

#include "diffengine/core/delta.h"

namespace nol::diff {

using rtpatch::ApplyCode;

ApplyCode FromParseStatus(ParseStatus status) {
    switch (status) {
        case ParseStatus::kOk:
            return ApplyCode::kOk;
        case ParseStatus::kUnsupported:
            return ApplyCode::kUnsupportedVersion;
        case ParseStatus::kCorrupt:
            break;
    }
    return ApplyCode::kDiffCorrupt;
}

ApplyCode CheckOldSize(const DifferenceHeader &header, uint64_t size) {
    return size == header.oldSize ? ApplyCode::kOk : ApplyCode::kOldMismatch;
}

ApplyCode CheckOldContent(const DifferenceHeader &header, std::span<const uint8_t> oldData) {
    // The size is compared first because it costs nothing, while the hash reads the whole old
    // content.
    if (CheckOldSize(header, oldData.size()) != ApplyCode::kOk) return ApplyCode::kOldMismatch;
    return StrongHash(oldData) == header.oldHash ? ApplyCode::kOk : ApplyCode::kOldMismatch;
}

ApplyCode CheckPayload(const DifferenceHeader &header, std::span<const uint8_t> payload) {
    return payload.size() == header.payloadSize && Checksum64(payload) == header.payloadChecksum
               ? ApplyCode::kOk
               : ApplyCode::kDiffCorrupt;
}

bool ByteBuffer::Allocate(size_t size) {
    // An empty content still gets one byte, so a null pointer can only mean that the allocation
    // failed. The missing parentheses after the array leave the bytes uninitialised.
    bytes_.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    // After a failure the size is 0, so span() is empty instead of pairing a null pointer with a
    // length.
    size_ = bytes_ ? size : 0;
    return bytes_ != nullptr;
}

ApplyCode ReconstructInto(const DifferenceHeader &header, std::span<const uint8_t> oldData,
                          std::span<const uint8_t> payload, std::span<uint8_t> newData) {
    if (header.newSize > kMaxContentSize || newData.size() != header.newSize ||
        payload.size() != header.payloadSize) {
        return ApplyCode::kDiffCorrupt;
    }
    switch (delta::Decode(oldData, payload, newData)) {
        case delta::Status::kOk:
            // The output has already been written when this hash fails, so a caller that passed
            // its own memory must discard it.
            return StrongHash(newData) == header.newHash ? ApplyCode::kOk : ApplyCode::kDiffCorrupt;
        case delta::Status::kOutOfMemory:
            return ApplyCode::kOutOfMemory;
        case delta::Status::kCancelled:
        case delta::Status::kCorrupt:
            break;
    }
    return ApplyCode::kDiffCorrupt;
}

ApplyCode Reconstruct(const DifferenceHeader &header, std::span<const uint8_t> oldData,
                      std::span<const uint8_t> payload, ByteBuffer *newData) {
    // Releasing first frees the earlier content before the new request and leaves the buffer empty
    // on the early returns below.
    newData->Release();
    // ReconstructInto tests these limits too, but here they must hold before the header's size is
    // used for an allocation.
    if (header.newSize > kMaxContentSize || payload.size() != header.payloadSize) {
        return ApplyCode::kDiffCorrupt;
    }
    if (!newData->Allocate(static_cast<size_t>(header.newSize))) return ApplyCode::kOutOfMemory;
    const ApplyCode code = ReconstructInto(header, oldData, payload, newData->span());
    if (code != ApplyCode::kOk) newData->Release();
    return code;
}

ApplyCode Reconstruct(const DifferenceHeader &header, std::span<const uint8_t> oldData,
                      std::span<const uint8_t> payload, std::vector<uint8_t> *newData) {
    newData->clear();
    ByteBuffer buffer;
    const ApplyCode code = Reconstruct(header, oldData, payload, &buffer);
    if (code == ApplyCode::kOk) {
        try {
            // Both copies exist during this call, so the peak is twice the new size. Unlike
            // ByteBuffer, the vector reports a lack of memory by throwing.
            newData->assign(buffer.span().begin(), buffer.span().end());
        } catch (const std::bad_alloc &) {
            return ApplyCode::kOutOfMemory;
        }
    }
    return code;
}

ApplyCode ApplyInMemory(std::span<const uint8_t> differenceFile, std::span<const uint8_t> oldData,
                        std::vector<uint8_t> *newData, ChecksumCheck check) {
    newData->clear();
    DifferenceFile file;
    ApplyCode code = FromParseStatus(ParseDifferenceFile(differenceFile, &file, check));
    if (code == ApplyCode::kOk) code = CheckOldContent(file.header, oldData);
    // Turning verification off skips this checksum only; the old and new hashes are still
    // compared.
    if (code == ApplyCode::kOk && check == ChecksumCheck::kVerify) {
        code = CheckPayload(file.header, file.payload);
    }
    if (code == ApplyCode::kOk) code = Reconstruct(file.header, oldData, file.payload, newData);
    return code;
}

ApplyCode ListInMemory(std::span<const uint8_t> differenceFile, String *entryName,
                       ChecksumCheck check) {
    DifferenceFile file;
    ApplyCode code = FromParseStatus(ParseDifferenceFile(differenceFile, &file, check));
    if (code == ApplyCode::kOk && check == ChecksumCheck::kVerify) {
        code = CheckPayload(file.header, file.payload);
    }
    // The name is handed over on success only, and no old content is needed to get it.
    if (code == ApplyCode::kOk) *entryName = std::move(file.header.entryName);
    return code;
}

}  // namespace nol::diff
