/* The public header as a host sees it: compiled as C (and C++) with every warning an error.
 * Each declaration is taken at its exact type, so a changed prototype fails here too. */
#include <nolpatch/nolpatch.h>
#include <nolpatch/nolpatch.h> /* the include guard holds */

/* A false condition gives a negative array size, which stops compilation in both C and C++ without
   needing static_assert. */
typedef char nolchar_is_two_bytes[sizeof(NolChar) == 2 ? 1 : -1];
/* Both records must be exactly seven pointers long, 56 bytes on a 64-bit target, so an added field
   or padding breaks the build. */
typedef char seven_pointer_sized_fields[sizeof(NolPaParams_t) == 7 * sizeof(void *) &&
                                                sizeof(NolPbParams_t) == 7 * sizeof(void *)
                                            ? 1
                                            : -1];

/* The casts to void keep the unused parameters from raising warnings, which count as errors here. */
static int32_t Callback(uint32_t cmd, int32_t arg, const char *text, void *userData) {
    (void)text;
    (void)userData;
    return cmd == CMD_PROGRESS && arg == 100 ? 1 : 0;
}

/* No cast is used in these initializers, so a function whose type differs from the one written out
   is diagnosed. */
int32_t (*const apply)(const NolPaParams_t *, int32_t, UserCallback, void *, uintptr_t,
                       uintptr_t) = NolPatchApply;
int32_t (*const build)(const NolPbParams_t *, int32_t, UserCallback, void *, uintptr_t,
                       uintptr_t) = NolPatchBuild;
int32_t (*const hash)(const NolChar *, const NolChar *, char *, int32_t, UserCallback, void *,
                      uintptr_t, uintptr_t) = NolGetHash;
uint8_t (*const runnable)(const NolChar *, UserCallback, void *) = NolIsLibRunnable;
const char *(*const version)(void) = NolGetVersion;
const UserCallback callback = Callback;

/* Naming a constant here makes its removal a compile error; the values themselves are not
   compared. */
const int codes[] = {ERR_SUCCESS,
                     ERR_GENERIC,
                     ERR_BAD_PARAMETERS,
                     ERR_USER_CANCEL,
                     ERR_SOURCE_NOT_EXIST,
                     ERR_SOURCE_NOT_VALID,
                     ERR_SOURCE_MISMATCH,
                     ERR_DEST_NOT_EXIST,
                     ERR_DEST_NOT_VALID,
                     ERR_DIFF_NOT_EXIST,
                     ERR_DIFF_NOT_VALID,
                     ERR_DISK_ACCESS,
                     ERR_OUT_OF_MEMORY,
                     CMD_START,
                     CMD_END,
                     CMD_PROGRESS,
                     CMD_LOG,
                     LOG_INFO,
                     LOG_WARNING,
                     LOG_ERROR};

/* A prototype ahead of the definition avoids the missing-prototype warning for a function with
   external linkage. */
int UseRecords(void);
int UseRecords(void) {
    /* Spelled unit by unit because a wide literal has four-byte characters on many platforms,
       while NolChar has two. */
    static const NolChar folder[] = {'/', 't', 'm', 'p', 0};
    /* The initializers go by position, so the order of the fields matters: five text pointers
       first, then two fields that accept 0. */
    NolPaParams_t pa = {folder, folder, folder, folder, folder, 0, 0};
    NolPbParams_t pb = {folder, folder, folder, folder, folder, 0, 0};
    return pa.reserved1 == pb.reserved2;
}
