#include "platform/file_faults.h"

#include <atomic>
#include <cstdint>

#include "platform/durability_model.h"
#include "platform/platform.h"

namespace nol::platform {
namespace {

std::atomic<uint64_t> g_failAt{0};      // one operation that fails
std::atomic<uint64_t> g_alsoFailAt{0};  // a second one
std::atomic<uint64_t> g_stopFrom{0};    // this one and every later one fail: a kill
std::atomic<bool> g_writeShort{false};  // g_failAt, a write, writes half its bytes first
std::atomic<uint64_t> g_operations{0};

bool Is(uint64_t n, const std::atomic<uint64_t> &at) {
    const uint64_t k = at.load(std::memory_order_relaxed);
    return k != 0 && n == k;
}

void Set(uint64_t failAt, uint64_t alsoFailAt, uint64_t stopFrom, bool writeShort) {
    g_operations.store(0, std::memory_order_relaxed);
    g_writeShort.store(writeShort, std::memory_order_relaxed);
    g_alsoFailAt.store(alsoFailAt, std::memory_order_relaxed);
    g_stopFrom.store(stopFrom, std::memory_order_relaxed);
    g_failAt.store(failAt, std::memory_order_relaxed);
}

}  // namespace

bool FileOperationAllowed() {
    const uint64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t stopFrom = g_stopFrom.load(std::memory_order_relaxed);
    const bool stopped = stopFrom != 0 && n >= stopFrom;
    if (stopped || Is(n, g_failAt) || Is(n, g_alsoFailAt)) {
        if (stopped && n == stopFrom) durability::CutReached();
        SetLastError(kErrorDiskFull);
        return false;
    }
    return true;
}

void WriteShortBeforeFailing(std::FILE *file, const void *data, size_t size) {
    if (!g_writeShort.load(std::memory_order_relaxed) ||
        !Is(g_operations.load(std::memory_order_relaxed), g_failAt) || size / 2 == 0) {
        return;
    }
    std::fwrite(data, 1, size / 2, file);
    durability::Written(file);
    SetLastError(kErrorDiskFull);
}

bool FileOperationsStopped() {
    const uint64_t stopFrom = g_stopFrom.load(std::memory_order_relaxed);
    return stopFrom != 0 && g_operations.load(std::memory_order_relaxed) >= stopFrom;
}

void FailFileOperationAt(uint64_t k) {
    Set(k, 0, 0, false);
}

void FailFileOperationShortAt(uint64_t k, uint64_t stopFrom) {
    Set(k, 0, stopFrom, true);
}

void FailFileOperationsFrom(uint64_t k) {
    Set(0, 0, k, false);
}

void FailFileOperationsAt(uint64_t k, uint64_t j) {
    Set(k, j, 0, false);
}

// Refused operations are included, since counting precedes the test.
uint64_t FileOperationCount() {
    return g_operations.load(std::memory_order_relaxed);
}

}  // namespace nol::platform
