// The file-API mode, emulated process-wide, and conversions between UTF-16 and Windows-1252, the
// ANSI code page of this platform.
#include <atomic>
#include <climits>
#include <cstring>

#include "platform/file_api_mode.h"
#include "platform/posix/internal.h"
#include "platform/utf.h"
#include "platform/windows_1252.h"

namespace nol::platform {
namespace {

using namespace posix;

constinit std::atomic<bool> g_fileApisAnsi{true};

constexpr int kDefaultChar = '?';

// Hands each output byte of the conversion to `put`.
template <class Put>
void ConvertToAnsi(uint32_t flags, const NolChar *source, size_t count, Put &&put) {
    for (size_t i = 0; i < count;) {
        const char32_t cp = NextCodePoint(source, count, &i);
        if ((flags & kCompositeCheck) != 0 && i < count) {
            const int combined = Windows1252Precombined(cp, source[i]);
            if (combined >= 0) {
                put(combined);
                ++i;
                continue;
            }
        }
        const int ansi = UnicodeToWindows1252(cp);
        if (ansi >= 0) {
            put(ansi);
        } else {
            // One default character per UTF-16 unit, as Windows writes it: a character outside
            // the Basic Multilingual Plane (a surrogate pair) gives two.
            put(kDefaultChar);
            if (cp >= 0x10000) put(kDefaultChar);
        }
    }
}

// The common argument rules of the two conversions; false with the last error set.
bool CheckConversionArguments(const void *source, int sourceCount, const void *target,
                              int targetCount) {
    if (source == nullptr || sourceCount == 0 || sourceCount < -1 || targetCount < 0 ||
        (targetCount > 0 && target == nullptr)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return true;
}

}  // namespace

bool AreFileApisAnsi() {
    return g_fileApisAnsi.load();
}
void SetFileApisToAnsi() {
    g_fileApisAnsi.store(true);
}
void SetFileApisToOem() {
    g_fileApisAnsi.store(false);
}

int WideToAnsi(uint32_t flags, const NolChar *source, int sourceUnits, char *target,
               int targetBytes) {
    if (!CheckConversionArguments(source, sourceUnits, target, targetBytes)) return 0;
    if ((flags & ~kCompositeCheck) != 0) {
        SetLastError(kErrorInvalidFlags);
        return 0;
    }
    const size_t count = sourceUnits == -1 ? Length(source) + 1 : static_cast<size_t>(sourceUnits);
    size_t needed = 0;
    ConvertToAnsi(flags, source, count, [&](int) { ++needed; });
    if (needed > static_cast<size_t>(INT_MAX)) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    if (targetBytes == 0) return static_cast<int>(needed);
    if (needed > static_cast<size_t>(targetBytes)) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    size_t written = 0;
    ConvertToAnsi(flags, source, count,
                  [&](int byte) { target[written++] = static_cast<char>(byte); });
    return static_cast<int>(needed);
}

uint32_t AnsiCodePage() {
    return 1252;
}

int AnsiToWide(const char *source, int sourceBytes, NolChar *target, int targetUnits) {
    if (!CheckConversionArguments(source, sourceBytes, target, targetUnits)) return 0;
    const size_t count =
        sourceBytes == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceBytes);
    if (count > static_cast<size_t>(INT_MAX)) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    if (targetUnits == 0) return static_cast<int>(count);
    if (count > static_cast<size_t>(targetUnits)) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        target[i] = Windows1252ToUnicode(static_cast<unsigned char>(source[i]));
    }
    return static_cast<int>(count);
}

}  // namespace nol::platform

// ---- C entry points of the file-API mode ----------------------------------------------------
// Default visibility, so that a library loaded into an executable that exports its symbols
// finds them.

extern "C" __attribute__((visibility("default"))) int nol_platform_file_apis_ansi(void) {
    return nol::platform::AreFileApisAnsi() ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) void nol_platform_set_file_apis_ansi(int ansi) {
    if (ansi != 0) {
        nol::platform::SetFileApisToAnsi();
    } else {
        nol::platform::SetFileApisToOem();
    }
}
