// The one platform the difference engine cannot run on: Itanium. The decision is kept apart from
// reading the processor so that it can be checked with any vendor and signature.
#pragma once

#include <cstdint>
#include <string_view>

namespace nol {

// True for an Itanium: vendor "GenuineIntel" with family 7, or family 15 with extended family 1
// or 2. `signature` is eax of processor-identification leaf 1 (family in bits 8..11, extended
// family in bits 20..27). Every other vendor passes.
bool IsItaniumProcessor(std::string_view vendor, uint32_t signature);

// Reads this machine's processor vendor and, for Intel only, its signature.
bool RunsOnItanium();

}  // namespace nol
