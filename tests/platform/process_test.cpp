// Process and thread identifiers, sleeping and processor identification.
#if defined(_WIN32)
#include <process.h>  // _getpid
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace nol::platform {
namespace {

TEST(ProcessTest, IdentifiersAreTheKernelOnes) {
#if defined(_WIN32)
    EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(_getpid()));
#else
    EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
    // The kernel id of the main thread is the process id; other threads have their own.
    EXPECT_EQ(CurrentThreadId(), CurrentProcessId());
#endif
    uint32_t other = 0;
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, CurrentThreadId());
}

TEST(ProcessTest, SleepWaitsAtLeastTheGivenMilliseconds) {
    const auto start = std::chrono::steady_clock::now();
    Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(ProcessTest, CpuidLeafZeroNamesTheVendor) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t regs[4] = {};
    Cpuid(0, regs);
    EXPECT_GE(regs[0], 1u) << "highest basic leaf";
    // The vendor text is ebx, edx, ecx in that order.
    char vendor[13] = {};
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
    const std::string known[] = {"GenuineIntel", "AuthenticAMD", "HygonGenuine", "CentaurHauls",
                                 "  Shanghai  "};
    EXPECT_NE(std::find(std::begin(known), std::end(known), vendor), std::end(known)) << vendor;
#else
    GTEST_SKIP() << "no processor-identification instruction";
#endif
}

}  // namespace
}  // namespace nol::platform
