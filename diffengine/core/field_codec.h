// Coder for streams of varints that cycle through a fixed set of fields (a cover: gap, length,
// old-position delta; a difference run: skip, length). Each field has its own adaptive model:
// a cache of recent values, a sign, a bit length and the top bits of the value, all in the
// context of the preceding value's magnitude.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"

namespace nol::delta {

struct FieldLayout {
    unsigned fields = 1;
    uint32_t signedMask = 0;  // fields holding zig-zag signed values
};

// False when `raw` is not a whole number of varints.
bool PackFields(std::span<const uint8_t> raw, const FieldLayout &layout, std::vector<uint8_t> *out);

// Rebuilds exactly raw.size() bytes of varints.
Status UnpackFields(std::span<const uint8_t> packed, const FieldLayout &layout,
                    std::span<uint8_t> raw);

}  // namespace nol::delta
