// Entropy stage of one stream of the payload: stored, raw LZMA (no container, no end marker,
// first range-coder byte dropped) or a zstd frame without its magic number. The coder byte
// written before a stream selects one of them and, for LZMA, its lc/lp/pb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"

namespace nol::delta {

inline constexpr uint8_t kCoderStored = 0;
inline constexpr uint8_t kCoderLzmaFirst = 1;  // 1 + (pb * 5 + lp) * 9 + lc
inline constexpr uint8_t kCoderLzmaLast = 225;
inline constexpr uint8_t kCoderFields = 253;  // field-modelled varints, see field_codec.h
inline constexpr uint8_t kCoderZstd = 254;

enum class PackEffort {
    kFast,    // one quick zstd pass
    kStrong,  // several LZMA settings and strong zstd; the smallest wins
};

// What a stream holds decides which coders and LZMA literal contexts are worth trying.
enum class StreamKind { kCovers, kDiffRuns, kDiff, kLiteral };

struct PackedStream {
    uint8_t coder = kCoderStored;
    std::vector<uint8_t> bytes;
};

// Asked between chunks of work; false stops packing.
using KeepGoing = std::function<bool()>;

// False only when `keepGoing` asked to stop.
bool PackStream(std::span<const uint8_t> raw, PackEffort effort, StreamKind kind,
                const KeepGoing &keepGoing, PackedStream *packed);

// Decodes exactly raw.size() bytes; kCorrupt when `packed` does not hold them.
Status UnpackStream(uint8_t coder, StreamKind kind, std::span<const uint8_t> packed,
                    std::span<uint8_t> raw);

}  // namespace nol::delta
