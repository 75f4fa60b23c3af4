// Method "LZMA after the old data": the new data as one raw LZMA stream whose matches may reach
// back into the old data, taken as the stream's preset dictionary. Its optimal parse over the
// whole old data beats the covers on text whose new lines are spelled from pieces of the old,
// and zstd's on nearly every kind of data, at the price of a decoder that holds both inputs in
// its dictionary: so it is only made, and only read, up to a total size that keeps that copy
// within the apply's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"
#include "diffengine/core/progress_meter.h"

namespace nol::delta {

// The largest old plus new size the method is made for and read for.
inline constexpr size_t kLzmaPrefixUpTo = size_t{12} << 20;

// Whether the method can be made for these inputs within `memory` bytes of work memory.
bool LzmaPrefixFits(std::span<const uint8_t> oldData, size_t newSize, uint64_t memory);

// Appends the body (the coder byte, then the stream) to `out`; `quick` searches less (see
// PackLzmaAfter), for a payload of the same format. kOutOfMemory when the inputs are beyond the
// method's size or the stream would not be smaller than the new data.
Status EncodeLzmaPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        bool quick, ProgressMeter *meter, std::vector<uint8_t> *out);

Status DecodeLzmaPrefix(std::span<const uint8_t> oldData, std::span<const uint8_t> body,
                        std::span<uint8_t> newData);

}  // namespace nol::delta
