/* The smallest DLL that imports ADVAPI32, for unload_host's control: under Wine, freeing it while
 * nothing else holds ADVAPI32 leaves a block of the process heap behind, with no code of ours. */
#include <windows.h>

__declspec(dllexport) BOOL OpenOwnToken(void) {
    HANDLE token = NULL;
    BOOL opened = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    if (opened) CloseHandle(token);
    return opened;
}
