// Libraries: LoadLibraryExW / GetProcAddress / FreeLibrary.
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
    // What the library needs in turn comes from its own folder and the system's, never from the
    // current folder, where anyone may have put a DLL of that name. Windows 7 without KB2533623
    // knows no such flags: there the search starts in the library's folder at least.
    HMODULE module = ::LoadLibraryExW(
        path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) {
        module = ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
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
