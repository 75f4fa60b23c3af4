/*
 * Writes and reads the binary header that stands before the payload, and splits a whole file into
 * the two. EncodeHeader writes the magic, version, header size, options, sizes, hashes and names,
 * then a checksum over all of that. For reading, ReadPrefix learns the header size from the first
 * few bytes, ParseHeader takes exactly that many bytes and checks them, and ParseDifferenceFile
 * runs both and compares the total file size. The writer and the parser must keep the same field
 * order, and results are stored only on success.
 */
#include "diffengine/format/difference_file.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/checked_reader.h"
#include "platform/utf.h"

namespace nol::diff {

// The bounds FORMAT.md states: the fixed fields and the names at their shortest and longest.
static_assert(kMinHeaderBytes == kMagic.size() + 1 + 1 + 1 + 1 + 16 + 1 + 16 + 1 + 8 + 1 +
                                     2 * (1 + 1) + kHeaderChecksumBytes);
// The terms follow the order of the fields: after magic and version come 3 bytes of header size,
// the options byte, a 5-byte varint for each content or payload size, 16 bytes for each hash, 8
// for the payload checksum, and names with a 3-byte or 2-byte length in front. A field added to
// the layout has to be added to both sums.
static_assert(kMaxHeaderBytes == kMagic.size() + 1 + 3 + 1 + 5 + 16 + 5 + 16 + 5 + 8 +
                                     (3 + kMaxEntryNameBytes) + 2 * (2 + kMaxFileNameBytes) +
                                     kHeaderChecksumBytes);
// The prefix is magic, version and the longest header size. Since the shortest header is no
// smaller, reading that many bytes cannot run past the end of a well-formed file.
static_assert(kPrefixBytes == kMagic.size() + 1 + 3 && kMinHeaderBytes >= kPrefixBytes);

namespace {

// The two bits of the options byte, one for each switch.
constexpr uint8_t kStoredThoroughMatcher = 0x01;
// The stored bits are separate from the rtpatch option values, so the two functions below must
// translate between them.
constexpr uint8_t kStoredStrongEntropy = 0x02;

bool HasUnpairedSurrogate(StringView text) {
    for (size_t i = 0; i < text.size();) {
        const char32_t point =
            platform::NextCodePoint(text.data(), text.size(), &i, platform::LoneSurrogate::kEncode);
        // A proper pair comes back as one code point above the surrogate range, so a surrogate
        // value seen here stood alone.
        if (platform::IsHighSurrogate(point) || platform::IsLowSurrogate(point)) return true;
    }
    return false;
}

// Well-formed UTF-8 only (platform::Utf8ToUtf16), and no NUL.
bool DecodeUtf8(std::span<const uint8_t> bytes, String *text) {
    const std::string_view utf8(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // An embedded NUL would cut the name short wherever it is used as a terminated string.
    if (utf8.find('\0') != std::string_view::npos) return false;
    std::optional<String> decoded = platform::Utf8ToUtf16(utf8);
    if (!decoded) return false;
    *text = std::move(*decoded);
    return true;
}

void AppendText(std::vector<uint8_t> *out, StringView text) {
    // An unpaired surrogate (never in a storable name) takes its 3-byte form, which a reader
    // refuses.
    const std::string utf8 = platform::Utf16ToUtf8(text, platform::LoneSurrogate::kEncode);
    // The stored length counts UTF-8 bytes, not UTF-16 units: "é" is one unit but is written with
    // length 2.
    AppendVarint(out, utf8.size());
    out->insert(out->end(), utf8.begin(), utf8.end());
}

void AppendHash(std::vector<uint8_t> *out, const Hash128 &hash) {
    out->insert(out->end(), hash.bytes.begin(), hash.bytes.end());
}

bool ReadText(CheckedReader *reader, uint32_t maxBytes, String *text) {
    uint32_t length = 0;
    std::span<const uint8_t> bytes;
    // The order matters: the length is bounded by maxBytes before that many bytes are taken, and
    // text is decoded only from bytes that were really there.
    return reader->ReadLength(maxBytes, 1, &length) && reader->Take(length, &bytes) &&
           DecodeUtf8(bytes, text);
}

bool ReadHash(CheckedReader *reader, Hash128 *hash) {
    std::span<const uint8_t> bytes;
    if (!reader->Take(hash->bytes.size(), &bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), hash->bytes.begin());
    return true;
}

bool IsForbiddenNameUnit(rtpatch::Char unit) {
    if (unit < 0x20) return true;
    constexpr std::string_view kForbidden = "\\/:*?\"<>|";
    // The range test must come before the narrowing cast. Without it U+012F would shrink to 0x2F
    // and be refused as a slash.
    return unit < 0x80 && kForbidden.find(static_cast<char>(unit)) != std::string_view::npos;
}

uint8_t OptionsByte(uint32_t options) {
    return static_cast<uint8_t>(
        ((options & rtpatch::kOptionThoroughMatcher) != 0 ? kStoredThoroughMatcher : 0) |
        ((options & rtpatch::kOptionStrongEntropy) == rtpatch::kOptionStrongEntropy
             ? kStoredStrongEntropy
             : 0));
}

uint32_t OptionsWord(uint8_t byte) {
    return ((byte & kStoredThoroughMatcher) != 0 ? rtpatch::kOptionThoroughMatcher : 0) |
           ((byte & kStoredStrongEntropy) != 0 ? rtpatch::kOptionStrongEntropy : 0);
}

uint32_t HeaderChecksum(std::span<const uint8_t> covered) {
    // Keeps the low 32 bits of the 64-bit checksum, which is what the header has room for.
    return static_cast<uint32_t>(Checksum64(covered));
}

}  // namespace

bool IsValidOptionsWord(uint32_t options) {
    // Whole words are compared, so one stray bit next to a known option is enough to refuse the
    // word.
    return options == 0 || options == rtpatch::kOptionThoroughMatcher ||
           options == rtpatch::kOptionStrongEntropy ||
           options == (rtpatch::kOptionThoroughMatcher | rtpatch::kOptionStrongEntropy);
}

bool IsStorableFileName(StringView name) {
    if (name.empty() || name.size() > kMaxFileNameUnits) return false;
    // Both names pass the character test below but stand for directories, not files.
    if (name == Widen(".") || name == Widen("..")) return false;
    return std::none_of(name.begin(), name.end(), IsForbiddenNameUnit) &&
           !HasUnpairedSurrogate(name);
}

bool IsStorableEntryName(StringView name) {
    // Looser than the rule for file names: an entry name may be empty and may hold separators such
    // as a backslash.
    return name.size() <= kMaxEntryNameUnits &&
           std::find(name.begin(), name.end(), rtpatch::Char(0)) == name.end() &&
           !HasUnpairedSurrogate(name);
}

std::vector<uint8_t> EncodeHeader(const DifferenceHeader &header) {
    // Everything after the header size, checksum excluded.
    std::vector<uint8_t> fields;
    // ParseHeader reads these fields back in this same order, with nothing in the file to label
    // them, so a change here needs the same change there.
    fields.push_back(OptionsByte(header.options));
    AppendVarint(&fields, header.oldSize);
    AppendHash(&fields, header.oldHash);
    AppendVarint(&fields, header.newSize);
    AppendHash(&fields, header.newHash);
    AppendVarint(&fields, header.payloadSize);
    AppendU64(&fields, header.payloadChecksum);
    AppendText(&fields, header.entryName);
    AppendText(&fields, header.oldName);
    AppendText(&fields, header.newName);

    // The header size counts its own varint.
    const uint64_t rest = kMagic.size() + 1 + fields.size() + kHeaderChecksumBytes;
    // Starts from a one-byte varint and grows until the size agrees with its own length. With rest
    // = 126 the size 127 fits in one byte. With rest = 127 the first try, 128, needs two bytes but
    // allows for one, so the size becomes 129.
    uint64_t size = rest + 1;
    while (VarintBytes(size) != size - rest) ++size;

    std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
    out.reserve(static_cast<size_t>(size));
    out.push_back(kFormatVersion);
    AppendVarint(&out, size);
    out.insert(out.end(), fields.begin(), fields.end());
    // The checksum is computed before its bytes are appended, so it covers everything from the
    // magic to the last name but not itself.
    AppendU32(&out, HeaderChecksum(out));
    return out;
}

ParseStatus ReadPrefix(std::span<const uint8_t> prefix, uint32_t *headerSize) {
    CheckedReader reader(prefix);
    std::span<const uint8_t> magic;
    std::span<const uint8_t> version;
    uint64_t size = 0;
    if (!reader.Take(kMagic.size(), &magic) ||
        !std::equal(magic.begin(), magic.end(), kMagic.begin())) {
        return ParseStatus::kCorrupt;
    }
    if (!reader.Take(1, &version)) return ParseStatus::kCorrupt;
    // Tested before the size is read, because another version may lay out the following bytes
    // differently. Such a file is reported as unsupported, not as damaged.
    if (version[0] != kFormatVersion) return ParseStatus::kUnsupported;
    // The lower bound also protects ParseHeader, which subtracts the checksum length from this
    // size and would wrap around on a tiny value.
    if (!reader.ReadVarint(kMaxHeaderBytes, &size) || size < kMinHeaderBytes) {
        return ParseStatus::kCorrupt;
    }
    *headerSize = static_cast<uint32_t>(size);
    return ParseStatus::kOk;
}

ParseStatus ParseHeader(std::span<const uint8_t> headerBytes, DifferenceHeader *header,
                        ChecksumCheck check) {
    uint32_t headerSize = 0;
    // Asking a span for more bytes than it holds is undefined, so a short input is passed on as it
    // is and fails inside ReadPrefix.
    const ParseStatus prefix =
        ReadPrefix(headerBytes.first(std::min(headerBytes.size(), kPrefixBytes)), &headerSize);
    if (prefix != ParseStatus::kOk) return prefix;
    // The caller has to cut the span to the size the prefix states; longer input is refused just
    // as shorter input is.
    if (headerBytes.size() != headerSize) return ParseStatus::kCorrupt;

    // The checksum comes first, so that damage anywhere in the header reads as damage rather
    // than as a field value out of bounds or an old file that does not match.
    const auto covered = headerBytes.first(headerSize - kHeaderChecksumBytes);
    CheckedReader tail(headerBytes.subspan(covered.size()));
    uint32_t stored = 0;
    if (!tail.ReadU32(&stored)) return ParseStatus::kCorrupt;
    // The stored value has to be present even when the comparison is turned off.
    if (check == ChecksumCheck::kVerify && stored != HeaderChecksum(covered)) {
        return ParseStatus::kCorrupt;
    }

    CheckedReader reader(covered);
    std::span<const uint8_t> skipped;
    std::span<const uint8_t> options;
    uint64_t size = 0;
    DifferenceHeader parsed;
    // Magic, version and size were checked by ReadPrefix and are read again only to move the
    // reader to the options byte.
    if (!reader.Take(kMagic.size() + 1, &skipped) || !reader.ReadVarint(kMaxHeaderBytes, &size) ||
        !reader.Take(1, &options)) {
        return ParseStatus::kCorrupt;
    }
    // Another option bit was written by another version of the engine.
    if ((options[0] & ~(kStoredThoroughMatcher | kStoredStrongEntropy)) != 0)
        return ParseStatus::kUnsupported;
    parsed.options = OptionsWord(options[0]);
    // The chain stops at the first failed read. The final Remaining() test refuses surplus bytes
    // between the last name and the checksum, so the header size must match its fields exactly.
    if (!reader.ReadVarint(kMaxContentSize, &parsed.oldSize) ||
        !ReadHash(&reader, &parsed.oldHash) ||
        !reader.ReadVarint(kMaxContentSize, &parsed.newSize) ||
        !ReadHash(&reader, &parsed.newHash) ||
        !reader.ReadVarint(kMaxPayloadSize, &parsed.payloadSize) ||
        !reader.ReadU64(&parsed.payloadChecksum) ||
        !ReadText(&reader, kMaxEntryNameBytes, &parsed.entryName) ||
        !ReadText(&reader, kMaxFileNameBytes, &parsed.oldName) ||
        !ReadText(&reader, kMaxFileNameBytes, &parsed.newName) || reader.Remaining() != 0) {
        return ParseStatus::kCorrupt;
    }
    // Valid UTF-8 is not enough: a stored name such as "..\x" decodes well but would lead out of
    // the folder, so the names must pass the storable rules on reading too.
    if (!IsStorableEntryName(parsed.entryName) || !IsStorableFileName(parsed.oldName) ||
        !IsStorableFileName(parsed.newName)) {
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
    // Must come before the call to first() below, which requires that many bytes to exist.
    if (headerSize > bytes.size()) return ParseStatus::kCorrupt;
    DifferenceHeader header;
    const ParseStatus status = ParseHeader(bytes.first(headerSize), &header, check);
    if (status != ParseStatus::kOk) return status;
    // Testing for equality refuses a file with extra bytes at its end as well as one that was cut
    // off.
    if (ExpectedFileSize(headerSize, header) != bytes.size()) return ParseStatus::kCorrupt;
    file->header = std::move(header);
    // The payload is a view into the caller's bytes, which must outlive it. Its checksum is not
    // compared here; callers do that with CheckPayload.
    file->payload = bytes.subspan(headerSize);
    return ParseStatus::kOk;
}

}  // namespace nol::diff
