#include "diffengine/format/difference_apply.h"

#include <new>

#include "diffengine/core/delta.h"

namespace nol::diff {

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
    if (CheckOldSize(header, oldData.size()) != ApplyCode::kOk) return ApplyCode::kOldMismatch;
    return StrongHash(oldData) == header.oldHash ? ApplyCode::kOk : ApplyCode::kOldMismatch;
}

ApplyCode CheckPayload(const DifferenceHeader &header, std::span<const uint8_t> payload) {
    return payload.size() == header.payloadSize && Checksum64(payload) == header.payloadChecksum
               ? ApplyCode::kOk
               : ApplyCode::kDiffCorrupt;
}

ApplyCode Reconstruct(const DifferenceHeader &header, std::span<const uint8_t> oldData,
                      std::span<const uint8_t> payload, std::vector<uint8_t> *newData) {
    newData->clear();
    if (header.newSize > kMaxContentSize || payload.size() != header.payloadSize) {
        return ApplyCode::kDiffCorrupt;
    }
    try {
        newData->resize(static_cast<size_t>(header.newSize));
    } catch (const std::bad_alloc &) {
        return ApplyCode::kOutOfMemory;
    }
    ApplyCode code = ApplyCode::kOk;
    switch (delta::Decode(oldData, payload, *newData)) {
        case delta::Status::kOk:
            if (StrongHash(*newData) != header.newHash) code = ApplyCode::kDiffCorrupt;
            break;
        case delta::Status::kOutOfMemory:
            code = ApplyCode::kOutOfMemory;
            break;
        case delta::Status::kCancelled:
        case delta::Status::kCorrupt:
            code = ApplyCode::kDiffCorrupt;
            break;
    }
    if (code != ApplyCode::kOk) std::vector<uint8_t>().swap(*newData);
    return code;
}

ApplyCode ApplyInMemory(std::span<const uint8_t> differenceFile, std::span<const uint8_t> oldData,
                        std::vector<uint8_t> *newData, ChecksumCheck check) {
    newData->clear();
    DifferenceFile file;
    ApplyCode code = FromParseStatus(ParseDifferenceFile(differenceFile, &file, check));
    if (code == ApplyCode::kOk) code = CheckOldContent(file.header, oldData);
    if (code == ApplyCode::kOk && check == ChecksumCheck::kVerify) {
        code = CheckPayload(file.header, file.payload);
    }
    if (code == ApplyCode::kOk) code = Reconstruct(file.header, oldData, file.payload, newData);
    return code;
}

ApplyCode ListInMemory(std::span<const uint8_t> differenceFile, Text *entryName,
                       ChecksumCheck check) {
    DifferenceFile file;
    ApplyCode code = FromParseStatus(ParseDifferenceFile(differenceFile, &file, check));
    if (code == ApplyCode::kOk && check == ChecksumCheck::kVerify) {
        code = CheckPayload(file.header, file.payload);
    }
    if (code == ApplyCode::kOk) *entryName = std::move(file.header.entryName);
    return code;
}

}  // namespace nol::diff
