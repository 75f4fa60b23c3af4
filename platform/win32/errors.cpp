// Last errors: the thread's own Win32 last-error value.
#include "platform/win32/internal.h"

namespace nol::platform {

uint32_t LastError() {
    return ::GetLastError();
}

void SetLastError(uint32_t code) {
    ::SetLastError(code);
}

}  // namespace nol::platform
