// Full paths: GetFullPathNameW.
#include "platform/win32/internal.h"

namespace nol::platform {

uint32_t GetFullPathName(const NolChar *path, uint32_t bufferUnits, NolChar *buffer) {
    // A null buffer is accepted only with bufferUnits 0, which asks for the size needed,
    // terminating null included; nothing is written.
    if (path == nullptr || path[0] == 0 || (buffer == nullptr && bufferUnits != 0)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return ::GetFullPathNameW(path, bufferUnits, buffer, nullptr);
}

}  // namespace nol::platform
