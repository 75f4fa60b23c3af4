// Libraries: dlopen, dlsym, dlclose.
#include <dlfcn.h>

#include "platform/posix/internal.h"

namespace nol::platform {

using namespace posix;

ModuleHandle LoadLibrary(const NolChar *path) {
    return WithoutThrowing<ModuleHandle>(nullptr, [&]() -> ModuleHandle {
        const auto os = OsPath(path);
        if (!os) return nullptr;
        // dlopen of an empty name would hand back the main program.
        void *module = os->empty() ? nullptr : dlopen(os->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) SetLastError(kErrorModNotFound);
        return module;
    });
}

void *GetProcAddress(ModuleHandle module, const char *name) {
    // A null handle would search the whole process.
    if (module == nullptr || name == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    dlerror();
    void *symbol = dlsym(module, name);
    if (symbol == nullptr) SetLastError(kErrorProcNotFound);
    return symbol;
}

void FreeLibrary(ModuleHandle module) {
    if (module != nullptr) dlclose(module);
}

}  // namespace nol::platform
