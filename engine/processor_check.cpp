/*
 * Reads the vendor text and signature with cpuid and decides from them whether the processor is an
 * Itanium.
 */
#include "engine/processor_check.h"

#include <cstring>

#include "platform/platform.h"

namespace nol {
namespace {

constexpr std::string_view kIntelVendor = "GenuineIntel";

}  // namespace

bool IsItaniumProcessor(std::string_view vendor, uint32_t signature) {
    if (vendor != kIntelVendor) return false;
    const uint32_t family = (signature >> 8) & 0xFu;
    const uint32_t extendedFamily = (signature >> 20) & 0xFFu;
    // Signature 0x00100F00 gives family 15 with extended family 1, so true; 0x00000F00 has
    // extended family 0, so false.
    return family == 7 || (family == 15 && (extendedFamily == 1 || extendedFamily == 2));
}

bool RunsOnItanium() {
    uint32_t regs[4] = {};
    platform::Cpuid(0, regs);
    // The vendor text is spread over ebx, edx, ecx, in that order.
    char vendor[12];
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
    // The 12 bytes carry no NUL, so the view takes its length from the array.
    const std::string_view vendorText(vendor, sizeof vendor);
    if (vendorText != kIntelVendor) return false;
    platform::Cpuid(1, regs);
    return IsItaniumProcessor(vendorText, regs[0]);
}

}  // namespace nol
