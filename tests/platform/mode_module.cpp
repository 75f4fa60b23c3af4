// Stands in for a difference engine that switches the process's file-API mode. The mode
// functions are left undefined here and resolved from the executable when the library loads.
#if defined(_WIN32)
// On Windows the mode is the real one: the module switches it with the Win32 call itself.
#include <windows.h>

extern "C" __declspec(dllexport) void module_switch_to_oem(void *) {
    ::SetFileApisToOEM();
}
#else
#include "platform/file_api_mode.h"

extern "C" __attribute__((visibility("default"))) void module_switch_to_oem(void *) {
    nol_platform_set_file_apis_ansi(0);
}
#endif
