// Libraries: LoadLibraryW / GetProcAddress / FreeLibrary.
#include "platform/win32/internal.h"

namespace nol::platform {

ModuleHandle LoadLibrary(const NolChar *path) {
    if (path == nullptr || path[0] == 0) {
        ::SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A library that cannot be loaded is reported to the caller, never in a dialog box.
    DWORD previousMode = 0;
    const bool quiet =
        ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    HMODULE module = ::LoadLibraryW(path);
    if (quiet) {
        const DWORD error = ::GetLastError();
        ::SetThreadErrorMode(previousMode, nullptr);
        ::SetLastError(error);
    }
    return module;
}

void *GetProcAddress(ModuleHandle module, const char *name) {
    // A null handle would search the main program.
    if (module == nullptr || name == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeLibrary(ModuleHandle module) {
    if (module != nullptr) ::FreeLibrary(static_cast<HMODULE>(module));
}

}  // namespace nol::platform
