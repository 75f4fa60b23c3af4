/*
 * Takes big blocks directly from the system's page calls and puts a liblzma allocator on top,
 * which sends small requests to malloc. The size stored ahead of each liblzma block decides at
 * release which way it goes back.
 */
#include "diffengine/core/large_block.h"

#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace nol::delta {
namespace {

constexpr size_t kLargeFrom = size_t{1} << 20;
// Keeps the block after it 16-byte aligned, as malloc's are.
constexpr size_t kHeader = 16;

}  // namespace

void *AllocateLarge(size_t bytes) {
    // mmap refuses a length of zero; FreeLarge makes the same substitution.
    if (bytes == 0) bytes = 1;
#if defined(_WIN32)
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
#endif
}

void FreeLarge(void *block, size_t bytes) {
    if (block == nullptr) return;
#if defined(_WIN32)
    (void)bytes;
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(block, 0, MEM_RELEASE);
#else
    munmap(block, bytes == 0 ? 1 : bytes);
#endif
}

void *LzmaBlockAllocate(void *, size_t count, size_t size) {
    // Keeps count * size + kHeader from wrapping round to a block that is too small.
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
    const size_t bytes = count * size + kHeader;
    void *block = bytes >= kLargeFrom ? AllocateLarge(bytes) : std::malloc(bytes);
    if (block == nullptr) return nullptr;
    *static_cast<size_t *>(block) = bytes;
    return static_cast<uint8_t *>(block) + kHeader;
}

void LzmaBlockFree(void *, void *block) {
    if (block == nullptr) return;
    void *start = static_cast<uint8_t *>(block) - kHeader;
    const size_t bytes = *static_cast<size_t *>(start);
    if (bytes >= kLargeFrom) {
        FreeLarge(start, bytes);
    } else {
        std::free(start);
    }
}

}  // namespace nol::delta
