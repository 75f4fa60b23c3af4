// Pages straight from the system; the C runtime's heap gives large blocks back by itself.
#include "platform/win32/internal.h"

namespace nol::platform {

void *AllocatePages(size_t bytes) {
    return ::VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_COMMIT | MEM_RESERVE,
                          PAGE_READWRITE);
}

void FreePages(void *pages, size_t) {
    if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

void ReturnFreedMemory() {}

}  // namespace nol::platform
