// The process-wide file-API mode and conversions between UTF-16 and the system's ANSI code page.
#include "platform/file_api_mode.h"
#include "platform/win32/internal.h"

namespace nol::platform {

static_assert(kCompositeCheck == WC_COMPOSITECHECK);

bool AreFileApisAnsi() {
    return ::AreFileApisANSI() != FALSE;
}
void SetFileApisToAnsi() {
    ::SetFileApisToANSI();
}
void SetFileApisToOem() {
    ::SetFileApisToOEM();
}

int WideToAnsi(uint32_t flags, const NolChar *source, int sourceUnits, char *target,
               int targetBytes) {
    if ((flags & ~kCompositeCheck) != 0) {
        ::SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // No default character of ours: the code page's own stands for what it cannot represent.
    return ::WideCharToMultiByte(CP_ACP, flags, source, sourceUnits, target, targetBytes, nullptr,
                                 nullptr);
}

int AnsiToWide(const char *source, int sourceBytes, NolChar *target, int targetUnits) {
    return ::MultiByteToWideChar(CP_ACP, 0, source, sourceBytes, target, targetUnits);
}

}  // namespace nol::platform

// The C entry points of the mode: on Windows the real process-wide setting, which a library
// loaded into the process switches with the Win32 calls themselves.
extern "C" int nol_platform_file_apis_ansi(void) {
    return nol::platform::AreFileApisAnsi() ? 1 : 0;
}

extern "C" void nol_platform_set_file_apis_ansi(int ansi) {
    if (ansi != 0) {
        nol::platform::SetFileApisToAnsi();
    } else {
        nol::platform::SetFileApisToOem();
    }
}
