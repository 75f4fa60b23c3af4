/*
 * nolpatch: keeps sets of encrypted anti-spam pattern files up to date by binary differences.
 *
 * A pattern set is the group of encrypted pattern files that one folder holds, or one single
 * encrypted pattern file. A vendor builds one difference file between two releases of a set
 * (NolPatchBuild); a host applies it to its old set and receives the new set, encrypted again
 * (NolPatchApply). NolGetHash digests a set's decrypted content, so that a host can tell which
 * release it holds; NolIsLibRunnable checks that the difference engine can be used at all.
 *
 * Every function is synchronous and runs on the caller's thread. Every callback arrives on that
 * thread, inside the call. NolPatchApply, NolPatchBuild and NolGetHash are serialised on one
 * process-wide lock, so several host threads may call them at once; NolGetVersion and
 * NolIsLibRunnable take no lock.
 *
 * Paths are NUL-terminated UTF-16 strings (NolChar). '\' and '/' are both accepted as
 * separators; relative paths are resolved against the process's current folder. A path may hold
 * at most 259 characters once made absolute, and the folders and systems named below must not
 * contain ',' or ';'. The library never writes to the host's strings and keeps none of them.
 *
 * No C++ exception ever leaves a function of this header.
 */
#ifndef NOLPATCH_NOLPATCH_H
#define NOLPATCH_NOLPATCH_H

#include <stdint.h>

/* NOLPATCH_STATIC: the library's code is linked into the program itself (the project's own tool
 * and tests), which then exports nothing. A host of the shared library never defines it. */
#if defined(NOLPATCH_STATIC)
#define NOLPATCH_API
#elif defined(_WIN32)
#if defined(NOLPATCH_BUILDING)
#define NOLPATCH_API __declspec(dllexport)
#else
#define NOLPATCH_API __declspec(dllimport)
#endif
#else
#if defined(NOLPATCH_BUILDING)
#define NOLPATCH_API __attribute__((visibility("default")))
#else
#define NOLPATCH_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One UTF-16 code unit: wchar_t on Windows, a 16-bit unsigned type elsewhere (on Linux wchar_t
 * is 4 bytes and must not be used for these strings). */
#if defined(_WIN32)
typedef wchar_t NolChar;
#elif defined(__cplusplus)
typedef char16_t NolChar;
#else
typedef uint16_t NolChar;
#endif

/* A NolChar string or character literal: NOL_TEXT("update.dif") is L"update.dif" on Windows and
 * u"update.dif" elsewhere (C11 or C++11 and later there). */
#if defined(_WIN32)
#define NOL_TEXT(literal) L##literal
#else
#define NOL_TEXT(literal) u##literal
#endif

/* ---- Result codes ---------------------------------------------------------------------- */

#define ERR_SUCCESS 0          /* "Success" */
#define ERR_GENERIC 1          /* "Generic ZIM library error" */
#define ERR_BAD_PARAMETERS 2   /* "Bad parameters" */
#define ERR_USER_CANCEL 3      /* "User cancel ongoing operations" */
#define ERR_SOURCE_NOT_EXIST 4 /* "Source file not exist" */
#define ERR_SOURCE_NOT_VALID 5 /* "Source file not valid" */
#define ERR_SOURCE_MISMATCH 6  /* "Source not match info in diff file" */
#define ERR_DEST_NOT_EXIST 7   /* "Destination file not exist" */
#define ERR_DEST_NOT_VALID 8   /* "Destination file not valid" */
#define ERR_DIFF_NOT_EXIST 9   /* "Difference file not exist" */
#define ERR_DIFF_NOT_VALID 10  /* "Difference file not valid" */
#define ERR_DISK_ACCESS 11     /* "Disk access (read/write/delete) fail" */
#define ERR_OUT_OF_MEMORY 12   /* "Out of memory" */

/* ---- Callback protocol ----------------------------------------------------------------- */

/* Commands of the host callback. */
#define CMD_START 1 /* arg 0, text NULL. NolPatchBuild: answer 1 cancels. NolPatchApply: ignored. \
                     */
#define CMD_END 2   /* arg 0, text NULL. Answer ignored. Sent only after success. */
#define CMD_PROGRESS 3 /* arg = percentage 0..100, text NULL. Answer 1 cancels (build only). */
#define CMD_LOG 4      /* arg = log level, text = one diagnostic line. Answer ignored. */

/* Log levels, the arg of CMD_LOG. */
#define LOG_INFO 0    /* start lines, file lists, steps, success lines */
#define LOG_WARNING 1 /* warnings of the difference engine while it builds */
#define LOG_ERROR 2   /* every failed check and failure, and the closing line of a failure */

/*
 * The host's callback. cmd is one of CMD_*; arg as described above; text is a NUL-terminated
 * 8-bit line in the ANSI code page (Windows-1252 outside Windows) of the form
 * "p(<process id>)t(<thread id>): <message>", at most 2047 bytes, valid only during the call;
 * userData is the pointer the host passed to the exported function. Only an answer of 1 is ever
 * tested: 1 cancels where the command allows it, every other value goes on. The callback may be
 * NULL, and then the library makes no callbacks at all (results are the same).
 */
typedef int32_t (*UserCallback)(uint32_t cmd, int32_t arg, const char *text, void *userData);

/* ---- Parameter records ----------------------------------------------------------------- */

/* Parameters of NolPatchApply. Seven pointer-sized fields. */
typedef struct NolPaParams_t {
    const NolChar *srcFolder;  /* folder holding the old pattern set (encrypted files) */
    const NolChar *diffFile;   /* the difference file to apply */
    const NolChar *dstFolder;  /* folder that receives the new pattern set; may be srcFolder */
    const NolChar *tempFolder; /* folder for working files */
    const NolChar *libFolder;  /* folder holding pbld64.dll and patchw64.dll */
    void *reserved1;           /* must be NULL */
    void *reserved2;           /* must be NULL */
} NolPaParams_t;

/* Parameters of NolPatchBuild. Seven pointer-sized fields. */
typedef struct NolPbParams_t {
    const NolChar *oldSystem;  /* old pattern set: a folder, or one encrypted pattern file */
    const NolChar *newSystem;  /* new pattern set: a folder, or one encrypted pattern file */
    const NolChar *diffFile;   /* the difference file to write; its folder must exist */
    const NolChar *tempFolder; /* folder for working files */
    const NolChar *libFolder;  /* folder holding pbld64.dll and patchw64.dll */
    void *reserved1;           /* must be NULL */
    void *reserved2;           /* must be NULL */
} NolPbParams_t;

/* ---- Functions ------------------------------------------------------------------------- */

/*
 * NolPatchApply: applies a difference file to the old pattern set in params->srcFolder and
 * writes the new set, encrypted, into params->dstFolder.
 *
 * Only the files the difference file was built from are read; other files of the source folder
 * are neither read nor copied. The destination is replaced as a whole, as a database commits a
 * transaction: every new file is first written and flushed beside its target under a reserved
 * name, a small journal ("~nol_journal") is flushed, and only then are the targets renamed
 * aside and the new files renamed over them. A failure undoes the renames, so the destination is
 * left exactly as it was (and, with srcFolder == dstFolder, the old set intact for a retry). If
 * the process is killed or the machine loses power during the renames, the next call of the
 * library that uses the folder (an apply from or into it, a build or hash of it) first finishes
 * the update, or undoes it when a new file is damaged, and writes a LOG_WARNING line saying
 * which. A replaced file keeps its mode (and, where the process may set it, its owner). Files of
 * the destination that the new set lacks are left alone. Names beginning with "~nol_" (in any
 * case) are the library's own in a folder of a set: they never count as pattern files, and a
 * difference file whose new set uses one is refused.
 *
 * Other processes: the call holds an operating-system lock on the source, destination and
 * temporary folders from start to end (it ends with the process, never left stale). A second
 * process that needs one of them waits up to 10 seconds, then fails with ERR_DISK_ACCESS and a
 * line naming the folder. A hash of a folder being committed sees the old or the new set.
 * Calling NolPatchApply, NolPatchBuild or NolGetHash again from inside a callback of one of
 * them fails at once with ERR_GENERIC.
 *
 * option must be 0; reserved1 and reserved2 must be 0; params->reserved1/2 must be NULL.
 *
 * Callback sequence: a CMD_LOG start line (LOG_INFO); CMD_START (answer ignored: an apply
 * cannot be cancelled); the steps as CMD_LOG lines; on success CMD_END, then "Success".
 * On failure the last line is the result code's message at LOG_ERROR and no CMD_END is sent.
 * NolPatchApply never sends CMD_PROGRESS.
 *
 * Returns ERR_SUCCESS, or: ERR_BAD_PARAMETERS (a check failed; one LOG_ERROR line says which),
 * ERR_DIFF_NOT_EXIST (diffFile missing, a folder, or empty), ERR_SOURCE_NOT_EXIST (an old file
 * named by the difference file is missing), ERR_SOURCE_NOT_VALID (an old file does not decrypt
 * or its name is invalid), ERR_SOURCE_MISMATCH (the old set is not the one the difference was
 * built from), ERR_DIFF_NOT_VALID (the difference file is corrupt), ERR_DISK_ACCESS (a file
 * could not be written or renamed, a folder is held by another process past the wait, or a
 * folder holds an interrupted update that can be neither finished nor undone),
 * ERR_OUT_OF_MEMORY or ERR_GENERIC.
 */
NOLPATCH_API int32_t NolPatchApply(const NolPaParams_t *params, int32_t option,
                                   UserCallback callback, void *userData, uintptr_t reserved1,
                                   uintptr_t reserved2);

/*
 * NolPatchBuild: builds one difference file that turns params->oldSystem into
 * params->newSystem. An existing file at params->diffFile is replaced.
 *
 * option: bit 0 set turns build switch A off, bit 1 set turns build switch B off; any other bit
 * is refused. 0 builds the smallest difference file (both switches on), 3 the fastest.
 * reserved1 and reserved2 must be 0; params->reserved1/2 must be NULL.
 *
 * Callback sequence: a CMD_LOG start line; the listing of the source and destination files
 * ("source file(s): ...", "destination file(s): ..."); CMD_START (answer 1 cancels with
 * ERR_USER_CANCEL before any work); CMD_PROGRESS 0, then rising percentages: up to 50 while the
 * two sets are decrypted, 50..99 while the engine compares (answer 1 to any of them cancels);
 * on success CMD_PROGRESS 100, CMD_END, "Success" and "successfully build difference file".
 * A percentage equal to the last one reported in this process is not sent again.
 *
 * File names: the names of each set, joined by ';', must fit in 259 characters, and may hold the
 * characters U+0020 to U+00FF except the nine " * , / : < > ? | (so not U+20AC, the euro sign,
 * though Windows-1252 has it). The difference file stores them in the ANSI code page of the host
 * that builds it (Windows-1252 outside Windows), and an apply and NolGetHash read them in the
 * ANSI code page of theirs: a name outside that code page becomes its default character ('?'),
 * and hosts with different code pages (1252 and 932, say) see different names. Only ASCII names
 * give the same difference files, applies and digests on every host.
 *
 * Returns ERR_SUCCESS, or: ERR_BAD_PARAMETERS (a check failed, a set cannot be listed or is
 * empty), ERR_USER_CANCEL, ERR_SOURCE_NOT_VALID / ERR_DEST_NOT_VALID (a file of the old / new
 * set has an invalid name, the names do not fit, or a file does not decrypt), ERR_DISK_ACCESS,
 * ERR_OUT_OF_MEMORY or ERR_GENERIC.
 */
NOLPATCH_API int32_t NolPatchBuild(const NolPbParams_t *params, int32_t option,
                                   UserCallback callback, void *userData, uintptr_t reserved1,
                                   uintptr_t reserved2);

/*
 * NolGetHash: computes the MD5 digest of a pattern set's decrypted content, independent of the
 * order of its files and of the ASCII letter case of their names.
 *
 * system names the set (a folder or one encrypted pattern file); tempFolder is a folder for
 * working files; buf receives bufLen bytes: the digest text (the raw 16 digest bytes read as a
 * NUL-terminated byte string, so it stops early at a zero byte of the digest) followed by zero
 * bytes up to bufLen. 17 bytes are always enough. reserved1 and reserved2 must be 0.
 *
 * Callback sequence: a CMD_LOG start line, the listing of the set's files, the steps, and
 * "successfully get system hash." on success. Never CMD_START, CMD_END or CMD_PROGRESS.
 *
 * Returns ERR_SUCCESS, or: ERR_BAD_PARAMETERS (a check failed, bufLen < 1, the set cannot be
 * listed or is empty), ERR_SOURCE_NOT_VALID (a file does not decrypt or has an invalid name),
 * ERR_GENERIC (among others: buf too short for the digest text, with the line
 * "Buffer is too short. Currently <bufLen>, need <n>."), ERR_DISK_ACCESS, ERR_OUT_OF_MEMORY.
 * On failure the contents of buf are undefined.
 */
NOLPATCH_API int32_t NolGetHash(const NolChar *system, const NolChar *tempFolder, char *buf,
                                int32_t bufLen, UserCallback callback, void *userData,
                                uintptr_t reserved1, uintptr_t reserved2);

/*
 * NolIsLibRunnable: tells whether the difference engine can run on this machine from libFolder:
 * the processor is not an Itanium, the folder exists, and pbld64.dll and patchw64.dll both load
 * with every entry point the build and apply use. Nothing stays loaded afterwards.
 * Only CMD_LOG lines are sent; each failure is explained by one LOG_ERROR line.
 * Returns 1 (true) when the engine can run, 0 otherwise.
 */
NOLPATCH_API uint8_t NolIsLibRunnable(const NolChar *libFolder, UserCallback callback,
                                      void *userData);

/*
 * NolGetVersion: the library's version text, "1.0.0.2062". The same pointer on every call, in
 * the library's constant storage: never write to it or free it. No callback, no side effect.
 */
NOLPATCH_API const char *NolGetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* NOLPATCH_NOLPATCH_H */
