// The engine's return codes and header values are the contract's (common/rtpatch.h). These
// names stay only until diffengine/build names the contract's itself; nothing else includes
// this header.
#pragma once

#include <cstdint>

#include "common/rtpatch.h"
#include "diffengine/format/text.h"

namespace nol::diff {

using rtpatch::ApplyCode;
using rtpatch::BuildCode;
inline constexpr uint32_t kFeatureFlags = rtpatch::kHeaderFeatures;
inline constexpr uint32_t kSecondHeaderValue = rtpatch::kHeaderChecksumWidth;
inline constexpr uint32_t kThirdHeaderValue = rtpatch::kHeaderReserved;
inline constexpr uint32_t kPatchVersion = rtpatch::kPatchVersion;

}  // namespace nol::diff
