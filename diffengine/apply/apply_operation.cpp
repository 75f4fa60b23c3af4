#include "diffengine/apply/apply_operation.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "diffengine/format/difference_apply.h"
#include "diffengine/format/difference_file.h"
#include "diffengine/format/file_io.h"
#include "platform/platform.h"
#include "platform/temporary_file.h"

namespace nol::diff {

using rtpatch::ApplyCode;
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
ApplyCode ReadBytes(InputFile *file, uint64_t size, ByteBuffer *out) {
    if (!out->Allocate(static_cast<size_t>(size))) return ApplyCode::kOutOfMemory;
    return file->Read(out->span()) ? ApplyCode::kOk : ApplyCode::kReadFailed;
}

// Opens the difference file and reads its header, leaving `file` at the start of the payload.
ApplyCode ReadHeader(const String &diffPath, InputFile *file, DifferenceHeader *header) {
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

bool ToAnsi(StringView text, std::string *ansi) {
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

// Decodes straight into a mapped temporary file beside the target: no buffer of the new size
// and no copy through a stream. Only a verified result is renamed into place; anything else
// removes the temporary file. The old file is unmapped before the rename: Windows refuses to
// replace a file that is mapped, and the new file may take the old one's name.
ApplyCode WriteNewFile(const String &folder, const DifferenceHeader &header,
                       platform::MappedFile *oldFile, std::span<const uint8_t> payload) {
    if (header.newSize > kMaxContentSize) return ApplyCode::kDiffCorrupt;
    platform::TemporaryFile output;
    if (!output.CreateMappedIn(folder, header.newSize)) return ApplyCode::kWriteFailed;
    ApplyCode code = ReconstructInto(header, std::span(oldFile->data(), oldFile->size()), payload,
                                     output.MappedBytes());
    oldFile->Close();
    if (!output.Finish() && code == ApplyCode::kOk) code = ApplyCode::kWriteFailed;
    if (code == ApplyCode::kOk && !output.MoveTo(JoinPath(folder, header.newName))) {
        code = ApplyCode::kRenameFailed;
    }
    return code;
}

}  // namespace

ApplyCode ListDifference(const String &diffPath, rtpatch::MessageFn message) {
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

ApplyCode ApplyDifference(const String &folder, const String &diffPath) {
    InputFile diff;
    DifferenceHeader header;
    ApplyCode code = ReadHeader(diffPath, &diff, &header);
    if (code != ApplyCode::kOk) return code;

    // The old file is measured and hashed before a byte of the payload is read or decoded; a
    // file of the wrong size is refused before it is mapped.
    const String oldPath = JoinPath(folder, header.oldName);
    uint64_t oldSize = 0;
    code = FromReadStatus(MeasureFile(oldPath, &oldSize), ApplyCode::kOldMissing);
    if (code == ApplyCode::kOk) code = CheckOldSize(header, oldSize);
    platform::MappedFile oldData;
    if (code == ApplyCode::kOk && !oldData.OpenForReading(oldPath.c_str())) {
        code = ApplyCode::kReadFailed;
    }
    const std::span<const uint8_t> oldBytes(oldData.data(), oldData.size());
    if (code == ApplyCode::kOk) code = CheckOldContent(header, oldBytes);
    ByteBuffer payload;
    if (code == ApplyCode::kOk) code = ReadBytes(&diff, header.payloadSize, &payload);
    if (code == ApplyCode::kOk) code = CheckPayload(header, payload.span());
    if (code != ApplyCode::kOk) return code;
    return WriteNewFile(folder, header, &oldData, payload.span());
}

}  // namespace nol::diff
