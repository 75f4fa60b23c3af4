// The checks every pattern operation runs on what the host passed, before it touches a file,
// and the rules that turn a system (a folder or one file) into a list of files.
#pragma once

#include <cstdint>

#include "nolpatch/nolpatch.h"
#include "util/dlist.h"
#include "util/text.h"

namespace nol {

// Fills the empty `list` with the full paths of the files the system `path` names: the files
// of a folder (in enumeration order; a subfolder makes it fail) or the one file. On failure the
// list is empty.
bool ParseSystem(const NolChar *path, DList &list);

// True when the file name part of `path` (cut to 260 characters) holds neither ';' nor ','.
bool IsValidFileName(const NolChar *path);

// Resolved forms of the host's paths, each at most 259 characters.
struct ResolvedPath {
    NolChar text[kPathUnits] = {};
};

struct ApplyPaths {
    ResolvedPath src, diff, dst, temp, lib;
};
struct BuildPaths {
    ResolvedPath oldSystem, newSystem, diff, temp, lib;
};
struct HashPaths {
    ResolvedPath system, temp;
};

// Each returns ERR_SUCCESS, or the code of the first failed check after writing its one line.
int32_t CheckApplyParameters(const NolPaParams_t *params, int32_t option, uintptr_t reserved1,
                             uintptr_t reserved2, UserCallback callback, void *userData,
                             ApplyPaths *resolved);
int32_t CheckBuildParameters(const NolPbParams_t *params, int32_t option, uintptr_t reserved1,
                             uintptr_t reserved2, UserCallback callback, void *userData,
                             BuildPaths *resolved);
int32_t CheckHashParameters(const NolChar *system, const NolChar *tempFolder, const char *buf,
                            int32_t bufLen, uintptr_t reserved1, uintptr_t reserved2,
                            UserCallback callback, void *userData, HashPaths *resolved);

// The lines with which an entry point lists a system's files.
struct ListingLines {
    const char *parseFailedFormat;
    const char *invalidFormat;
    int32_t invalidCode;
    const char *firstFormat;
    const char *nextFormat;
};

// The parse step of a listing: ParseSystem on `system` ('/' turned into '\'), failing with
// `parseFailedFormat` (the path) and ERR_BAD_PARAMETERS when it fails or finds no file.
int32_t ParseSystemFiles(const NolChar *system, const ListingLines &lines, UserCallback callback,
                         void *userData, DList &list);

// The walk step: each file of `list` in order must be at most 259 characters with a valid name,
// or the call fails with `invalidFormat` and `invalidCode`; each file that passes is listed at
// LOG_INFO, the first with `firstFormat`, the others with `nextFormat`.
int32_t WalkSystemFiles(const DList &list, const ListingLines &lines, UserCallback callback,
                        void *userData);

// Both steps for one system. A build parses both of its systems before it walks either, so it
// calls the steps itself.
int32_t ListSystemFiles(const NolChar *system, const ListingLines &lines, UserCallback callback,
                        void *userData, DList &list);

}  // namespace nol
