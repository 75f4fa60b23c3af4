// The difference file: a checksummed header naming the old and the new file (name, size,
// strong hash) and the entry name, followed by the delta payload. FORMAT.md describes every
// field; this is the only code that reads or writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/rtpatch.h"
#include "diffengine/format/strong_hash.h"
#include "platform/string.h"

namespace nol::diff {

inline constexpr std::array<uint8_t, 4> kMagic = {'N', 'O', 'L', 'D'};
inline constexpr uint8_t kFormatVersion = 2;

// The header values the build side accepts are the contract's (common/rtpatch.h): this format
// version implies them, so a file does not store them.

// An options word of the contract's two build switches: both, either or neither.
bool IsValidOptionsWord(uint32_t options);

// Limits a file must respect; a larger value is a corrupt file.
inline constexpr uint64_t kMaxContentSize = 0x7FFFFFFF;
inline constexpr uint64_t kMaxPayloadSize = uint64_t{1} << 32;
inline constexpr uint32_t kMaxFileNameUnits = 255;
inline constexpr uint32_t kMaxEntryNameUnits = 32767;
// A UTF-16 unit takes at most 3 UTF-8 bytes (a surrogate pair: 4 bytes for 2 units).
inline constexpr uint32_t kMaxFileNameBytes = 3 * kMaxFileNameUnits;
inline constexpr uint32_t kMaxEntryNameBytes = 3 * kMaxEntryNameUnits;

// The header ends in the low 32 bits of the XXH3-64 of the bytes before them.
inline constexpr size_t kHeaderChecksumBytes = 4;

// Magic, format version and header size (a varint of up to 3 bytes): enough to learn how
// much header follows. Every header is longer than this.
inline constexpr size_t kPrefixBytes = 8;
inline constexpr size_t kMinHeaderBytes = 59;
inline constexpr size_t kMaxHeaderBytes = 99906;

struct DifferenceHeader {
    uint32_t options = 0;
    String entryName;
    String oldName;
    uint64_t oldSize = 0;
    Hash128 oldHash;
    String newName;
    uint64_t newSize = 0;
    Hash128 newHash;
    uint64_t payloadSize = 0;
    uint64_t payloadChecksum = 0;  // XXH3-64 of the payload
};

enum class ParseStatus {
    kOk,
    kCorrupt,      // not a difference file, damaged, or values outside the format's bounds
    kUnsupported,  // a well-formed file of another format version or feature set
};

// Whether the header and payload checksums are verified. Only a fuzzer skips them, to reach
// the checks behind them with mutated input.
enum class ChecksumCheck { kVerify, kSkip };

// A file name (name part of a path, no folder) that a header can carry and that an apply can
// safely join to its folder: 1..255 units, none of them a control character, \ / : * ? " < > |,
// and not "." or "..". A storable name or entry name holds no unpaired surrogate, so that it
// has a UTF-8 form.
bool IsStorableFileName(StringView name);
bool IsStorableEntryName(StringView name);

// The header bytes of `header`, checksum included. The names must be storable: others are
// written all the same (an unpaired surrogate as its 3-byte form), and a reader refuses them.
std::vector<uint8_t> EncodeHeader(const DifferenceHeader &header);

// Reads the prefix (the first kPrefixBytes bytes, or all of a shorter file) and gives the size
// of the whole header.
ParseStatus ReadPrefix(std::span<const uint8_t> prefix, uint32_t *headerSize);

// Parses exactly the header bytes, prefix and checksum included.
ParseStatus ParseHeader(std::span<const uint8_t> headerBytes, DifferenceHeader *header,
                        ChecksumCheck check = ChecksumCheck::kVerify);

// A whole difference file in memory: the header and the payload that must end the file (its
// checksum is verified by CheckPayload, once the old file has been checked).
struct DifferenceFile {
    DifferenceHeader header;
    std::span<const uint8_t> payload;
};
ParseStatus ParseDifferenceFile(std::span<const uint8_t> bytes, DifferenceFile *file,
                                ChecksumCheck check = ChecksumCheck::kVerify);

// The size a file with `header` encoded in `headerSize` bytes must have.
inline uint64_t ExpectedFileSize(uint32_t headerSize, const DifferenceHeader &header) {
    return headerSize + header.payloadSize;
}

}  // namespace nol::diff
