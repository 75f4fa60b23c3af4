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

void DiscardPages(void *at, size_t bytes) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    const uintptr_t page = info.dwPageSize != 0 ? info.dwPageSize : 4096;
    const uintptr_t start = reinterpret_cast<uintptr_t>(at);
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t end = (start + bytes) / page * page;
    if (at == nullptr || end <= first) return;
    // Decommitted pages of the reservation; FreePages releases the whole of it later.
    ::VirtualFree(reinterpret_cast<void *>(first), end - first, MEM_DECOMMIT);
}

void ReturnFreedMemory() {}

void ReturnLargeBlocksAtOnce() {}

}  // namespace nol::platform
