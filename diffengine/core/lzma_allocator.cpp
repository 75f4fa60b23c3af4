/*
 * Serves liblzma from system pages or malloc, depending on the block's total size, and records
 * that size in front of the block so that the free can choose the matching release.
 */
#include "diffengine/core/lzma_allocator.h"

#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"

namespace nol::delta {
namespace {

constexpr size_t kPagesFrom = size_t{1} << 20;
// Keeps the block after it 16-byte aligned, as malloc's are.
constexpr size_t kHeader = 16;

}  // namespace

void *LzmaBlockAllocate(void *, size_t count, size_t size) {
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
    const size_t bytes = count * size + kHeader;
    // The header counts towards the threshold: a request of 1048560 bytes already gets pages.
    // LzmaBlockFree compares the same stored total.
    void *block = bytes >= kPagesFrom ? platform::AllocatePages(bytes) : std::malloc(bytes);
    if (block == nullptr) return nullptr;
    *static_cast<size_t *>(block) = bytes;
    return static_cast<uint8_t *>(block) + kHeader;
}

void LzmaBlockFree(void *, void *block) {
    if (block == nullptr) return;
    void *start = static_cast<uint8_t *>(block) - kHeader;
    const size_t bytes = *static_cast<size_t *>(start);
    if (bytes >= kPagesFrom) {
        platform::FreePages(start, bytes);
    } else {
        std::free(start);
    }
}

}  // namespace nol::delta
