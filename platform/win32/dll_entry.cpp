// The entry point of the project's DLLs (nolpatch.dll, pbld64.dll, patchw64.dll). Each carries
// its own copy of the C++ runtime, whose emergency pool for exceptions (about 73 KB) is taken
// when the DLL loads and is never given back: a host that loads and frees the DLL around each
// update, or the library that loads and frees the engine around each call, would lose it every
// time. It is given back when the DLL is freed.
#include "platform/win32/internal.h"

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the emergency exception pool
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Only at FreeLibrary (reserved is null): at process exit the system takes everything back,
    // and other threads may still be anywhere.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
    return TRUE;
}
