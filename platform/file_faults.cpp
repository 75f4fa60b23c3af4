#include "platform/file_faults.h"

#include <atomic>
#include <cstdint>

#include "platform/durability_model.h"
#include "platform/platform.h"

namespace nol::platform {
namespace {

std::atomic<uint64_t> g_failAt{0};
std::atomic<uint64_t> g_alsoFailAt{0};
std::atomic<uint64_t> g_operations{0};
std::atomic<bool> g_failRest{false};

}  // namespace

bool FileOperationAllowed() {
    const uint64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t failAt = g_failAt.load(std::memory_order_relaxed);
    if (failAt != 0 && (n == failAt || n == g_alsoFailAt.load(std::memory_order_relaxed) ||
                        (n > failAt && g_failRest.load(std::memory_order_relaxed)))) {
        if (n == failAt && g_failRest.load(std::memory_order_relaxed)) durability::CutReached();
        SetLastError(kErrorDiskFull);
        return false;
    }
    return true;
}

bool FileOperationsStopped() {
    const uint64_t failAt = g_failAt.load(std::memory_order_relaxed);
    return failAt != 0 && g_failRest.load(std::memory_order_relaxed) &&
           g_operations.load(std::memory_order_relaxed) >= failAt;
}

namespace {

void Set(uint64_t k, uint64_t j, bool rest) {
    g_operations.store(0, std::memory_order_relaxed);
    g_failRest.store(rest, std::memory_order_relaxed);
    g_alsoFailAt.store(j, std::memory_order_relaxed);
    g_failAt.store(k, std::memory_order_relaxed);
}

}  // namespace

void FailFileOperationAt(uint64_t k) {
    Set(k, 0, false);
}

void FailFileOperationsFrom(uint64_t k) {
    Set(k, 0, true);
}

void FailFileOperationsAt(uint64_t k, uint64_t j) {
    Set(k, j, false);
}

uint64_t FileOperationCount() {
    return g_operations.load(std::memory_order_relaxed);
}

}  // namespace nol::platform
