#include "diffengine/core/literal_filter.h"

namespace nol::delta {

void FilterX86Literals(std::span<uint8_t> run, uint64_t position, bool encode) {
    constexpr uint32_t kLow = (uint32_t{1} << 25) - 1;
    // An opcode byte left alone for its top byte makes the next three positions ineligible: a
    // rewrite starting there would change that top byte, and the decoder would see another
    // instruction than the encoder did.
    size_t j = 0, eligible = 0;
    while (j + 5 <= run.size()) {
        uint8_t *at = run.data() + j;
        if ((at[0] != 0xE8 && at[0] != 0xE9) || j < eligible) {
            ++j;
            continue;
        }
        if (at[4] != 0x00 && at[4] != 0xFF) {
            eligible = j + 4;
            ++j;
            continue;
        }
        const uint32_t value =
            uint32_t{at[1]} | uint32_t{at[2]} << 8 | uint32_t{at[3]} << 16 | uint32_t{at[4]} << 24;
        const uint32_t after = static_cast<uint32_t>(position + j + 5);
        const uint32_t low = (encode ? value + after : value - after) & kLow;
        // Sign-extends bit 24: the top byte is 00 or FF again.
        const uint32_t out = (low ^ (uint32_t{1} << 24)) - (uint32_t{1} << 24);
        for (int k = 0; k < 4; ++k) at[1 + k] = static_cast<uint8_t>(out >> (8 * k));
        j += 5;
    }
}

}  // namespace nol::delta
