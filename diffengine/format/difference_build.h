// Building a difference in memory: the header and the payload that turn one old content into
// one new content, checked by decoding the payload before it is handed out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diffengine/core/delta.h"
#include "diffengine/format/difference_file.h"

namespace nol::diff {

// The build switches selected by an options word (IsValidOptionsWord must hold).
delta::EncodeOptions SwitchesFromOptions(uint32_t options);

// Progress share of BuildDifference on the 0..32768 scale; the caller owns the rest (writing).
inline constexpr uint32_t kBuildProgressEnd = 31744;

enum class BuildStatus {
    kOk,
    kCancelled,
    kOutOfMemory,
    kSelfCheckFailed,  // the payload does not reproduce the new content
};

// Fills `header` (names, sizes, strong hashes, options, payload size) and `payload`. The names
// must be storable, the contents at most kMaxContentSize bytes. `progress` (may be empty) sees
// values from 0 to kBuildProgressEnd, never decreasing; returning false cancels.
BuildStatus BuildDifference(StringView entryName, StringView oldName, StringView newName,
                            std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                            uint32_t options, const delta::Progress &progress,
                            DifferenceHeader *header, std::vector<uint8_t> *payload);

}  // namespace nol::diff
