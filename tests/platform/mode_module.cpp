// Stands in for a difference engine that switches the process's file-API mode. The mode
// functions are left undefined here and resolved from the executable when the library loads.
#include "platform/file_api_mode.h"

extern "C" __attribute__((visibility("default"))) void module_switch_to_oem(void *) {
    nol_platform_set_file_apis_ansi(0);
}
