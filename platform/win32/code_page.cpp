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

namespace {

// The argument rules of both conversions, checked here so that they are the same on every
// platform: the system takes any negative count for a NUL-terminated source.
bool CheckConversionArguments(const void *source, int sourceCount, const void *target,
                              int targetCount) {
    if (source == nullptr || sourceCount == 0 || sourceCount < -1 || targetCount < 0 ||
        (targetCount > 0 && target == nullptr)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

int WideToAnsi(uint32_t flags, const NolChar *source, int sourceUnits, char *target,
               int targetBytes) {
    if (!CheckConversionArguments(source, sourceUnits, target, targetBytes)) return 0;
    if ((flags & ~kCompositeCheck) != 0) {
        ::SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // No default character of ours: the code page's own stands for what it cannot represent, and
    // no best-fit look-alike either (U+0301 alone would become 0xB4, U+0113 'e'), so that every
    // platform writes the same bytes for the same name.
    return ::WideCharToMultiByte(CP_ACP, flags | WC_NO_BEST_FIT_CHARS, source, sourceUnits, target,
                                 targetBytes, nullptr, nullptr);
}

uint32_t AnsiCodePage() {
    return ::GetACP();
}

int AnsiToWide(const char *source, int sourceBytes, NolChar *target, int targetUnits) {
    if (!CheckConversionArguments(source, sourceBytes, target, targetUnits)) return 0;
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
