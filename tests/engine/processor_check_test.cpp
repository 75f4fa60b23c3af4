// The Itanium decision of the runnable check, with vendor and signature values of real
// processors.
#include "engine/processor_check.h"

#include <gtest/gtest.h>

namespace nol {
namespace {

TEST(ProcessorCheckTest, OnlyIntelItaniumSignaturesAreRefused) {
    const struct {
        const char *vendor;
        uint32_t signature;
        bool itanium;
    } cases[] = {
        {"GenuineIntel", 0x00000700, true},   // Itanium: family 7
        {"GenuineIntel", 0x00100F00, true},   // Itanium 2: family 15, extended family 1
        {"GenuineIntel", 0x00200F00, true},   // family 15, extended family 2
        {"GenuineIntel", 0x00000F29, false},  // Pentium 4: family 15, extended family 0
        {"GenuineIntel", 0x00300F00, false},  // extended family 3
        {"GenuineIntel", 0x000906EA, false},  // a current Core: family 6
        {"AuthenticAMD", 0x00100F22, false},  // AMD family 10h: family 15, extended family 1
        {"AuthenticAMD", 0x00000700, false}, {"GenuineInte", 0x00000700, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsItaniumProcessor(c.vendor, c.signature), c.itanium)
            << c.vendor << " " << std::hex << c.signature;
    }
}

TEST(ProcessorCheckTest, ThisMachineIsNoItanium) {
    EXPECT_FALSE(RunsOnItanium());
}

}  // namespace
}  // namespace nol
