#include "diffengine/apply/apply_operation.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "diffengine/format/difference_apply.h"
#include "diffengine/format/difference_file.h"
#include "diffengine/format/file_io.h"
#include "platform/platform.h"

namespace nol::diff {
namespace {

ApplyCode FromReadStatus(ReadStatus status, ApplyCode missing) {
    switch (status) {
        case ReadStatus::kOk:
            return ApplyCode::kOk;
        case ReadStatus::kMissing:
            return missing;
        case ReadStatus::kOutOfMemory:
            return ApplyCode::kOutOfMemory;
        case ReadStatus::kTooLarge:
        case ReadStatus::kFailed:
            break;
    }
    return ApplyCode::kReadFailed;
}

// Allocates `size` bytes and reads them from `file`.
ApplyCode ReadBytes(InputFile *file, uint64_t size, std::vector<uint8_t> *out) {
    try {
        out->assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc &) {
        return ApplyCode::kOutOfMemory;
    }
    return file->Read(*out) ? ApplyCode::kOk : ApplyCode::kReadFailed;
}

// Opens the difference file and reads its header, leaving `file` at the start of the payload.
ApplyCode ReadHeader(const Text &diffPath, InputFile *file, DifferenceHeader *header) {
    const ApplyCode opened = FromReadStatus(file->Open(diffPath), ApplyCode::kDiffMissing);
    if (opened != ApplyCode::kOk) return opened;
    if (file->Size() < kPrefixBytes) return ApplyCode::kDiffCorrupt;
    std::vector<uint8_t> bytes(kPrefixBytes);
    if (!file->Read(bytes)) return ApplyCode::kReadFailed;
    uint32_t headerSize = 0;
    const ApplyCode prefix = FromParseStatus(ReadPrefix(bytes, &headerSize));
    if (prefix != ApplyCode::kOk) return prefix;
    if (headerSize > file->Size()) return ApplyCode::kDiffCorrupt;
    bytes.resize(headerSize);
    if (!file->Read(std::span(bytes).subspan(kPrefixBytes))) return ApplyCode::kReadFailed;
    const ApplyCode parsed = FromParseStatus(ParseHeader(bytes, header));
    if (parsed != ApplyCode::kOk) return parsed;
    return ExpectedFileSize(headerSize, *header) == file->Size() ? ApplyCode::kOk
                                                                 : ApplyCode::kDiffCorrupt;
}

// Reads the rest of the file in pieces and compares its checksum with the header's.
ApplyCode CheckPayloadStream(InputFile *file, const DifferenceHeader &header) {
    constexpr size_t kPiece = 64 * 1024;
    std::vector<uint8_t> piece(kPiece);
    Checksum64Stream checksum;
    for (uint64_t left = header.payloadSize; left > 0;) {
        const auto part =
            std::span(piece).first(static_cast<size_t>(std::min<uint64_t>(left, kPiece)));
        if (!file->Read(part)) return ApplyCode::kReadFailed;
        checksum.Update(part);
        left -= part.size();
    }
    return checksum.Digest() == header.payloadChecksum ? ApplyCode::kOk : ApplyCode::kDiffCorrupt;
}

bool ToAnsi(TextView text, std::string *ansi) {
    ansi->clear();
    if (text.empty()) return true;
    const int units = static_cast<int>(text.size());
    const int needed =
        platform::WideToAnsi(platform::kCompositeCheck, text.data(), units, nullptr, 0);
    if (needed <= 0) return false;
    ansi->resize(static_cast<size_t>(needed));
    return platform::WideToAnsi(platform::kCompositeCheck, text.data(), units, ansi->data(),
                                needed) == needed;
}

ApplyCode WriteNewFile(const Text &folder, const Text &name, std::span<const uint8_t> content) {
    TemporaryFile file;
    if (!file.Create(TemporaryPathIn(folder)) || !file.Write(content) || !file.Finish()) {
        return ApplyCode::kWriteFailed;
    }
    return file.MoveTo(JoinPath(folder, name)) ? ApplyCode::kOk : ApplyCode::kRenameFailed;
}

}  // namespace

ApplyCode ListDifference(const Text &diffPath, rtpatch::MessageFn message) {
    if (message == nullptr) return ApplyCode::kBadCommandLine;
    InputFile file;
    DifferenceHeader header;
    ApplyCode code = ReadHeader(diffPath, &file, &header);
    // A damaged payload is reported now, before the caller prepares the old file for nothing.
    if (code == ApplyCode::kOk) code = CheckPayloadStream(&file, header);
    if (code != ApplyCode::kOk) return code;
    std::string ansi;
    if (!ToAnsi(header.entryName, &ansi)) return ApplyCode::kInternal;
    message(rtpatch::kMessageEntryName, ansi.c_str());
    return ApplyCode::kOk;
}

ApplyCode ApplyDifference(const Text &folder, const Text &diffPath) {
    InputFile diff;
    DifferenceHeader header;
    ApplyCode code = ReadHeader(diffPath, &diff, &header);
    if (code != ApplyCode::kOk) return code;

    // The old file is measured and hashed before a byte of the payload is read or decoded.
    InputFile old;
    code = FromReadStatus(old.Open(JoinPath(folder, header.oldName)), ApplyCode::kOldMissing);
    if (code == ApplyCode::kOk) code = CheckOldSize(header, old.Size());
    std::vector<uint8_t> oldData;
    if (code == ApplyCode::kOk) code = ReadBytes(&old, header.oldSize, &oldData);
    if (code == ApplyCode::kOk) code = CheckOldContent(header, oldData);
    std::vector<uint8_t> payload;
    if (code == ApplyCode::kOk) code = ReadBytes(&diff, header.payloadSize, &payload);
    if (code == ApplyCode::kOk) code = CheckPayload(header, payload);
    std::vector<uint8_t> newData;
    if (code == ApplyCode::kOk) code = Reconstruct(header, oldData, payload, &newData);
    if (code != ApplyCode::kOk) return code;

    std::vector<uint8_t>().swap(oldData);
    std::vector<uint8_t>().swap(payload);
    return WriteNewFile(folder, header.newName, newData);
}

}  // namespace nol::diff
