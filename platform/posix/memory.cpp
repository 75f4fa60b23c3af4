// Pages straight from the kernel, and handing freed heap memory back.
#include <sys/mman.h>

#include <cstddef>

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

void ReturnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace nol::platform
