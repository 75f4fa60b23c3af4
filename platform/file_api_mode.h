// C entry points to the emulated process-wide file-API mode on POSIX. A difference engine
// loaded into a test process switches the mode through these (resolved from the process), so
// that the guard around engine calls is exercised for real; they are not part of the exported
// interface of the library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int nol_platform_file_apis_ansi(void);            /* 1 = ANSI, 0 = OEM */
void nol_platform_set_file_apis_ansi(int ansi);

#ifdef __cplusplus
}
#endif
