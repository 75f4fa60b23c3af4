// Pages straight from the kernel, and handing freed heap memory back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.h"

namespace nol::platform {

void *AllocatePages(size_t bytes) {
    void *pages = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void FreePages(void *pages, size_t bytes) {
    if (pages != nullptr) munmap(pages, bytes == 0 ? 1 : bytes);
}

void DiscardPages(void *at, size_t bytes) {
    const long queried = sysconf(_SC_PAGESIZE);
    const uintptr_t page = queried > 0 ? static_cast<uintptr_t>(queried) : 4096;
    const uintptr_t start = reinterpret_cast<uintptr_t>(at);
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t end = (start + bytes) / page * page;
    if (at == nullptr || end <= first) return;
    // Private anonymous pages: the kernel frees them now (they would read as zeros again).
    madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

void ReturnLargeBlocksAtOnce() {
#if defined(__GLIBC__)
    // Setting the bound also stops glibc from moving it (and the trim bound with it).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace nol::platform
