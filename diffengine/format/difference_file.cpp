#include "diffengine/format/difference_file.h"

#include <algorithm>
#include <cstring>

#include "diffengine/format/checked_reader.h"

namespace nol::diff {

// The bounds FORMAT.md states.
static_assert(kMinHeaderBytes == 128);
static_assert(kMaxHeaderBytes == 66678);

namespace {

void AppendText(std::vector<uint8_t> *out, TextView text) {
    AppendU32(out, static_cast<uint32_t>(text.size()));
    for (NolChar unit : text) {
        out->push_back(static_cast<uint8_t>(unit));
        out->push_back(static_cast<uint8_t>(static_cast<uint16_t>(unit) >> 8));
    }
}

void AppendHash(std::vector<uint8_t> *out, const Hash128 &hash) {
    out->insert(out->end(), hash.bytes.begin(), hash.bytes.end());
}

bool ReadText(CheckedReader *reader, uint32_t maxUnits, Text *text) {
    uint32_t units = 0;
    std::span<const uint8_t> bytes;
    if (!reader->ReadLength(maxUnits, 2, &units) || !reader->Take(2ull * units, &bytes)) {
        return false;
    }
    text->resize(units);
    for (uint32_t i = 0; i < units; ++i) {
        (*text)[i] = static_cast<NolChar>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return true;
}

bool ReadHash(CheckedReader *reader, Hash128 *hash) {
    std::span<const uint8_t> bytes;
    if (!reader->Take(hash->bytes.size(), &bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), hash->bytes.begin());
    return true;
}

bool IsForbiddenNameUnit(NolChar unit) {
    if (unit < 0x20) return true;
    constexpr std::string_view kForbidden = "\\/:*?\"<>|";
    return unit < 0x80 && kForbidden.find(static_cast<char>(unit)) != std::string_view::npos;
}

// The header values that select this format's layout; a file with others was written by
// another version of the engine.
bool HasKnownValues(uint32_t flags, uint32_t checksumBytes, uint32_t reserved1,
                    uint32_t patchVersion, uint32_t options, uint32_t reserved2) {
    return flags == kFeatureFlags && checksumBytes == kChecksumBytes && reserved1 == 0 &&
           patchVersion == kPatchVersion && IsValidOptionsWord(options) && reserved2 == 0;
}

}  // namespace

bool IsValidOptionsWord(uint32_t options) {
    return options == 0 || options == kOptionSwitchA || options == kOptionSwitchB ||
           options == (kOptionSwitchA | kOptionSwitchB);
}

bool IsStorableFileName(TextView name) {
    if (name.empty() || name.size() > kMaxFileNameUnits) return false;
    if (name == Widen(".") || name == Widen("..")) return false;
    return std::none_of(name.begin(), name.end(), IsForbiddenNameUnit);
}

bool IsStorableEntryName(TextView name) {
    return name.size() <= kMaxEntryNameUnits &&
           std::find(name.begin(), name.end(), NolChar(0)) == name.end();
}

std::vector<uint8_t> EncodeHeader(const DifferenceHeader &header) {
    std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
    out.reserve(kMinHeaderBytes +
                2 * (header.entryName.size() + header.oldName.size() + header.newName.size()));
    AppendU32(&out, kFormatVersion);
    AppendU32(&out, 0);  // header size, filled in below
    AppendU32(&out, kFeatureFlags);
    AppendU32(&out, kChecksumBytes);
    AppendU32(&out, 0);
    AppendU32(&out, kPatchVersion);
    AppendU32(&out, header.options);
    AppendU32(&out, 0);
    AppendU64(&out, header.oldSize);
    AppendHash(&out, header.oldHash);
    AppendU64(&out, header.newSize);
    AppendHash(&out, header.newHash);
    AppendU64(&out, header.payloadSize);
    AppendU64(&out, header.payloadChecksum);
    AppendText(&out, header.entryName);
    AppendText(&out, header.oldName);
    AppendText(&out, header.newName);
    const uint32_t size = static_cast<uint32_t>(out.size() + kChecksumBytes);
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    AppendU64(&out, Checksum64(out));
    return out;
}

ParseStatus ReadPrefix(std::span<const uint8_t> prefix, uint32_t *headerSize) {
    CheckedReader reader(prefix);
    std::span<const uint8_t> magic;
    uint32_t version = 0;
    uint32_t size = 0;
    if (!reader.Take(kMagic.size(), &magic) ||
        !std::equal(magic.begin(), magic.end(), kMagic.begin())) {
        return ParseStatus::kCorrupt;
    }
    if (!reader.ReadU32(&version)) return ParseStatus::kCorrupt;
    if (version != kFormatVersion) return ParseStatus::kUnsupported;
    if (!reader.ReadU32(&size) || size < kMinHeaderBytes || size > kMaxHeaderBytes) {
        return ParseStatus::kCorrupt;
    }
    *headerSize = size;
    return ParseStatus::kOk;
}

ParseStatus ParseHeader(std::span<const uint8_t> headerBytes, DifferenceHeader *header,
                        ChecksumCheck check) {
    uint32_t headerSize = 0;
    const ParseStatus prefix =
        ReadPrefix(headerBytes.first(std::min(headerBytes.size(), kPrefixBytes)), &headerSize);
    if (prefix != ParseStatus::kOk) return prefix;
    if (headerBytes.size() != headerSize) return ParseStatus::kCorrupt;

    // The checksum comes first, so that damage anywhere in the header reads as damage rather
    // than as a field value out of bounds or an old file that does not match.
    const auto covered = headerBytes.first(headerSize - kChecksumBytes);
    CheckedReader tail(headerBytes.subspan(covered.size()));
    uint64_t stored = 0;
    if (!tail.ReadU64(&stored)) return ParseStatus::kCorrupt;
    if (check == ChecksumCheck::kVerify && stored != Checksum64(covered)) {
        return ParseStatus::kCorrupt;
    }

    CheckedReader reader(covered);
    std::span<const uint8_t> skipped;
    uint32_t flags = 0, checksumBytes = 0, reserved1 = 0, patchVersion = 0, reserved2 = 0;
    DifferenceHeader parsed;
    if (!reader.Take(kPrefixBytes, &skipped) || !reader.ReadU32(&flags) ||
        !reader.ReadU32(&checksumBytes) || !reader.ReadU32(&reserved1) ||
        !reader.ReadU32(&patchVersion) || !reader.ReadU32(&parsed.options) ||
        !reader.ReadU32(&reserved2)) {
        return ParseStatus::kCorrupt;
    }
    if (!HasKnownValues(flags, checksumBytes, reserved1, patchVersion, parsed.options, reserved2)) {
        return ParseStatus::kUnsupported;
    }
    if (!reader.ReadU64(&parsed.oldSize) || !ReadHash(&reader, &parsed.oldHash) ||
        !reader.ReadU64(&parsed.newSize) || !ReadHash(&reader, &parsed.newHash) ||
        !reader.ReadU64(&parsed.payloadSize) || !reader.ReadU64(&parsed.payloadChecksum) ||
        !ReadText(&reader, kMaxEntryNameUnits, &parsed.entryName) ||
        !ReadText(&reader, kMaxFileNameUnits, &parsed.oldName) ||
        !ReadText(&reader, kMaxFileNameUnits, &parsed.newName) || reader.Remaining() != 0) {
        return ParseStatus::kCorrupt;
    }
    if (parsed.oldSize > kMaxContentSize || parsed.newSize > kMaxContentSize ||
        parsed.payloadSize > kMaxPayloadSize || !IsStorableEntryName(parsed.entryName) ||
        !IsStorableFileName(parsed.oldName) || !IsStorableFileName(parsed.newName)) {
        return ParseStatus::kCorrupt;
    }
    *header = std::move(parsed);
    return ParseStatus::kOk;
}

ParseStatus ParseDifferenceFile(std::span<const uint8_t> bytes, DifferenceFile *file,
                                ChecksumCheck check) {
    uint32_t headerSize = 0;
    const ParseStatus prefix =
        ReadPrefix(bytes.first(std::min(bytes.size(), kPrefixBytes)), &headerSize);
    if (prefix != ParseStatus::kOk) return prefix;
    if (headerSize > bytes.size()) return ParseStatus::kCorrupt;
    DifferenceHeader header;
    const ParseStatus status = ParseHeader(bytes.first(headerSize), &header, check);
    if (status != ParseStatus::kOk) return status;
    if (ExpectedFileSize(headerSize, header) != bytes.size()) return ParseStatus::kCorrupt;
    file->header = std::move(header);
    file->payload = bytes.subspan(headerSize);
    return ParseStatus::kOk;
}

}  // namespace nol::diff
