/*
 * Vets what the host passed to an apply, build or hash, and turns a pattern set into a list of
 * file paths. Each parameter check moves from null and empty tests to full paths, which it stores
 * in the caller's record, and runs its remaining tests on those; the first failure logs one line
 * and sets the result code. Listing a set has two stages: the paths are collected as heap copies
 * in a DList, then walked to test and log each one. The build and hash checks do not test whether
 * a set exists, so a missing set shows up only when it is listed.
 */
#include "interface/checks.h"

#include "pipeline/set_commit.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

// Null counts as empty, so a caller that needs to tell a null pointer from an empty string must
// test for null first, as the hash check does for its two separate messages.
bool IsEmpty(const NolChar *text) {
    return text == nullptr || text[0] == 0;
}

bool Contains(const NolChar *text, NolChar ch) {
    return FindLastChar(text, ch) != nullptr;
}

// Resolves each path in order; the first that fails is reported as the host passed it.
bool ResolveAll(const NolChar *const *paths, ResolvedPath *const *out, int count,
                UserCallback callback, void *userData) {
    // The two arrays run in parallel: out[i] receives the full form of paths[i], so callers must
    // list both in the same order. On a failure the entries before i are already filled in.
    for (int i = 0; i < count; ++i) {
        if (ResolveFullPath(out[i]->text, paths[i]) == nullptr) {
            LogMessage(callback, userData, LOG_ERROR, "The path [%s] is invalid.",
                       WideToAnsi(paths[i]).text());
            return false;
        }
    }
    return true;
}

// The ',' and ';' checks over the resolved folders that may not hold them.
int32_t CheckSeparators(const ResolvedPath *const *paths, int count, const char *commaLine,
                        const char *semicolonLine, UserCallback callback, void *userData) {
    // All paths are searched for ',' before any is searched for ';'. With "a;b" first and "c,d"
    // second, the comma line is the one logged.
    for (int i = 0; i < count; ++i) {
        if (Contains(paths[i]->text, NOL_TEXT(','))) {
            LogMessage(callback, userData, LOG_ERROR, "%s", commaLine);
            return ERR_BAD_PARAMETERS;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (Contains(paths[i]->text, NOL_TEXT(';'))) {
            LogMessage(callback, userData, LOG_ERROR, "%s", semicolonLine);
            return ERR_BAD_PARAMETERS;
        }
    }
    return ERR_SUCCESS;
}

// The answer does not say which folder is missing, which is why the callers' message speaks of one
// or more.
bool AllFoldersExist(const ResolvedPath *const *paths, int count) {
    for (int i = 0; i < count; ++i) {
        if (!IsExistingFolder(paths[i]->text)) return false;
    }
    return true;
}

// Passing the line through "%s" keeps a percent sign in it from being read as a format. The code
// comes back unchanged so that a check can log and return in one statement.
int32_t Fail(UserCallback callback, void *userData, int32_t code, const char *line) {
    LogMessage(callback, userData, LOG_ERROR, "%s", line);
    return code;
}

constexpr const char *kReservedLine = "the reserved field is used";
constexpr const char *kFoldersMissingLine = "bad parameters! one or more input folder(s) NOT exist";

}  // namespace

// Appends heap copies of the set's file paths to the list, which then owns them. Each failure
// after the first push empties the whole list, so a caller never sees part of a set. True does not
// mean that files were found: a folder holding nothing but reserved names succeeds with no
// entries.
bool ParseSystem(const NolChar *path, DList &list) {
    if (path == nullptr) return false;
    if (!IsExistingFolder(path)) {
        if (IsEmpty(path) || !IsExistingFile(path)) return false;
        NolChar *copy = DuplicateText(path);
        // A copy that was not pushed has no owner yet and has to be freed here; std::free accepts
        // the null of a failed duplication.
        if (copy == nullptr || list.Push(copy) < 0) {
            std::free(copy);
            list.FreeAll();
            return false;
        }
        return true;
    }

    // The search pattern and the full paths are made by plain concatenation, so the prefix must
    // end in a separator. Without one, C:\old would be searched as C:\old* and match its
    // neighbours.
    NolChar prefix[kPathUnits + 1] = {};
    CopyText(prefix, path, 260);
    NormalizeFolder(prefix);
    const String pattern = String(prefix) + NOL_TEXT("*");

    platform::DirectoryEnumeration enumeration;
    platform::DirectoryEntry entry;
    if (!enumeration.Open(pattern.c_str(), &entry)) return false;
    do {
        // A set is flat, so one sub-folder refuses all of it rather than being skipped. This test
        // precedes the reserved-name test, so a sub-folder with a reserved name is refused as
        // well.
        if (entry.attributes & platform::kAttributeDirectory) {
            if (entry.name == NOL_TEXT(".") || entry.name == NOL_TEXT("..")) continue;
            list.FreeAll();
            return false;
        }
        // The journal, staged and kept files of an update are never pattern files.
        if (IsReservedName(entry.name)) continue;
        // A FIFO, device or socket is refused as a sub-folder is, and never opened.
        if (entry.attributes & platform::kAttributeDevice) {
            list.FreeAll();
            return false;
        }
        const String full = String(prefix) + entry.name;
        NolChar *copy = DuplicateText(full.c_str());
        if (copy == nullptr || list.Push(copy) < 0) {
            std::free(copy);
            list.FreeAll();
            return false;
        }
    } while (enumeration.Next(&entry));
    // Next gives false both at the end of the folder and on a read error, and only the last error
    // tells them apart. It must be read before another call can change it; otherwise a listing cut
    // short would pass as a smaller set.
    if (platform::LastError() != platform::kErrorNoMoreFiles) {
        list.FreeAll();
        return false;
    }
    return true;
}

// Looks at the name part alone, because the folders in front of it go through CheckSeparators: for
// C:\set\a,b.ptn only a,b.ptn is searched.
bool IsValidFileName(const NolChar *path) {
    NolChar name[kPathUnits] = {};
    CopyText(name, GetFileNamePart(path).c_str(), 260);
    return !Contains(name, NOL_TEXT(';')) && !Contains(name, NOL_TEXT(','));
}

// The order of the tests decides which error the host sees. A missing difference file is reported
// as ERR_DIFF_NOT_EXIST even when a folder is missing too, since the folders are tested last.
int32_t CheckApplyParameters(const NolPaParams_t *params, int32_t option, uintptr_t reserved1,
                             uintptr_t reserved2, UserCallback callback, void *userData,
                             ApplyPaths *resolved) {
    constexpr const char *kRecordLine = "the first parameter, struct NolPaParams_t, is invalid";
    if (params == nullptr || params->srcFolder == nullptr || params->diffFile == nullptr ||
        params->dstFolder == nullptr || params->tempFolder == nullptr ||
        params->libFolder == nullptr) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kRecordLine);
    }
    if (IsEmpty(params->srcFolder) || IsEmpty(params->diffFile) || IsEmpty(params->dstFolder) ||
        IsEmpty(params->tempFolder) || IsEmpty(params->libFolder)) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kRecordLine);
    }
    const NolChar *given[] = {params->srcFolder, params->dstFolder, params->diffFile,
                              params->tempFolder, params->libFolder};
    ResolvedPath *out[] = {&resolved->src, &resolved->dst, &resolved->diff, &resolved->temp,
                           &resolved->lib};
    if (!ResolveAll(given, out, 5, callback, userData)) return ERR_BAD_PARAMETERS;

    // The library folder is left out, so it may contain ',' or ';'.
    const ResolvedPath *separated[] = {&resolved->src, &resolved->diff, &resolved->dst,
                                       &resolved->temp};
    // ERR_SUCCESS is 0, so the branch is entered only with a failure code.
    if (int32_t code = CheckSeparators(
            separated, 4, "there is [,] inside folders of struct NolPaParams_t",
            "there is [;] inside folders of struct NolPaParams_t", callback, userData)) {
        return code;
    }
    if (option != 0) {
        LogMessage(callback, userData, LOG_ERROR, "Unsupported option specified. (%d)", option);
        return ERR_BAD_PARAMETERS;
    }
    if (params->reserved1 != nullptr || params->reserved2 != nullptr || reserved1 != 0 ||
        reserved2 != 0) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kReservedLine);
    }
    const NolChar *diff = resolved->diff.text;
    if (IsEmpty(diff) || !IsExistingFile(diff) || GetFileSizeOrZero(diff) == 0) {
        return Fail(callback, userData, ERR_DIFF_NOT_EXIST,
                    "difference file is either not existing or the file size is zero");
    }
    const ResolvedPath *folders[] = {&resolved->src, &resolved->dst, &resolved->temp,
                                     &resolved->lib};
    if (!AllFoldersExist(folders, 4)) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kFoldersMissingLine);
    }
    return ERR_SUCCESS;
}

// Unlike the apply check, this one tests the folders before the option, and it asks only for the
// parent folder of the difference file, which is an output here and need not exist yet.
int32_t CheckBuildParameters(const NolPbParams_t *params, int32_t option, uintptr_t reserved1,
                             uintptr_t reserved2, UserCallback callback, void *userData,
                             BuildPaths *resolved) {
    constexpr const char *kRecordLine = "the first parameter, struct NolPbParams_t, is invalid";
    if (params == nullptr || params->oldSystem == nullptr || params->newSystem == nullptr ||
        params->diffFile == nullptr || params->tempFolder == nullptr ||
        params->libFolder == nullptr) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kRecordLine);
    }
    if (IsEmpty(params->oldSystem) || IsEmpty(params->newSystem) || IsEmpty(params->diffFile) ||
        IsEmpty(params->tempFolder) || IsEmpty(params->libFolder)) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kRecordLine);
    }
    const NolChar *given[] = {params->oldSystem, params->newSystem, params->diffFile,
                              params->tempFolder, params->libFolder};
    ResolvedPath *out[] = {&resolved->oldSystem, &resolved->newSystem, &resolved->diff,
                           &resolved->temp, &resolved->lib};
    if (!ResolveAll(given, out, 5, callback, userData)) return ERR_BAD_PARAMETERS;

    const ResolvedPath *separated[] = {&resolved->oldSystem, &resolved->newSystem, &resolved->diff,
                                       &resolved->temp};
    if (int32_t code = CheckSeparators(
            separated, 4, "there is [,] inside folders of struct NolPbParams_t",
            "there is [;] inside folders of struct NolPbParams_t", callback, userData)) {
        return code;
    }
    if (!ParentFolderExists(resolved->diff.text)) {
        LogMessage(callback, userData, LOG_ERROR, "folder of difference file (%s) NOT exist",
                   WideToAnsi(resolved->diff.text).text());
        return ERR_BAD_PARAMETERS;
    }
    // The old and new systems are absent from this test because each may be a single file instead
    // of a folder.
    const ResolvedPath *folders[] = {&resolved->temp, &resolved->lib};
    if (!AllFoldersExist(folders, 2)) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kFoldersMissingLine);
    }
    // The cast folds the negative values into the same test: -1 becomes 4294967295 and is refused,
    // while 0 to 3 pass.
    if (static_cast<uint32_t>(option) >= 4) {
        LogMessage(callback, userData, LOG_ERROR, "Unsupported option specified. (%d)", option);
        return ERR_BAD_PARAMETERS;
    }
    if (params->reserved1 != nullptr || params->reserved2 != nullptr || reserved1 != 0 ||
        reserved2 != 0) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kReservedLine);
    }
    return ERR_SUCCESS;
}

// The buffer is only tested for null, never read or written.
int32_t CheckHashParameters(const NolChar *system, const NolChar *tempFolder, const char *buf,
                            int32_t bufLen, uintptr_t reserved1, uintptr_t reserved2,
                            UserCallback callback, void *userData, HashPaths *resolved) {
    if (system == nullptr || tempFolder == nullptr || buf == nullptr) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, "One of the parameters is NULL.");
    }
    if (IsEmpty(system) || IsEmpty(tempFolder)) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, "One of the parameters is empty.");
    }
    const NolChar *given[] = {system, tempFolder};
    ResolvedPath *out[] = {&resolved->system, &resolved->temp};
    if (!ResolveAll(given, out, 2, callback, userData)) return ERR_BAD_PARAMETERS;

    const ResolvedPath *separated[] = {&resolved->system, &resolved->temp};
    if (int32_t code =
            CheckSeparators(separated, 2, "there is [,] inside folders of parameters.",
                            "there is [;] inside folders of parameters.", callback, userData)) {
        return code;
    }
    if (reserved1 != 0 || reserved2 != 0) {
        return Fail(callback, userData, ERR_BAD_PARAMETERS, kReservedLine);
    }
    if (!IsExistingFolder(resolved->temp.text)) {
        LogMessage(callback, userData, LOG_ERROR, "bad parameters! temp folder(%s) NOT exist",
                   WideToAnsi(tempFolder).text());
        return ERR_BAD_PARAMETERS;
    }
    // Whether the digest text fits cannot be told yet, as its length depends on where the digest
    // has a zero byte, so only lengths below 1 are refused.
    if (bufLen < 1) {
        LogMessage(callback, userData, LOG_ERROR, "bad parameters! bufLen[%d] is invalid.", bufLen);
        return ERR_BAD_PARAMETERS;
    }
    return ERR_SUCCESS;
}

// Works on a local copy because ReplaceSlashes edits its argument in place and the caller's string
// is const. An empty set is an error here, although ParseSystem accepts it.
int32_t ParseSystemFiles(const NolChar *system, const ListingLines &lines, UserCallback callback,
                         void *userData, DList &list) {
    NolChar copy[kPathUnits] = {};
    CopyText(copy, system, 260);
    ReplaceSlashes(copy);
    if (!ParseSystem(copy, list) || list.Count() == 0) {
        LogMessage(callback, userData, LOG_ERROR, lines.parseFailedFormat, WideToAnsi(copy).text());
        return ERR_BAD_PARAMETERS;
    }
    return ERR_SUCCESS;
}

int32_t WalkSystemFiles(const DList &list, const ListingLines &lines, UserCallback callback,
                        void *userData) {
    for (int32_t i = 0; i < list.Count(); ++i) {
        const auto *path = static_cast<const NolChar *>(list.At(i));
        // The folder may be within the limit while folder plus name is not: 250 characters, a
        // separator and a 20-character name make 271, above the 259 the library allows. The length
        // is tested first, so IsValidFileName, which works in a fixed buffer, never gets an
        // overlong path.
        if (TextLength(path) > kMaxPathChars || !IsValidFileName(path)) {
            LogMessage(callback, userData, LOG_ERROR, lines.invalidFormat, WideToAnsi(path).text());
            return lines.invalidCode;
        }
        LogMessage(callback, userData, LOG_INFO, i == 0 ? lines.firstFormat : lines.nextFormat,
                   WideToAnsi(path).text());
    }
    return ERR_SUCCESS;
}

// When the walk fails, the list keeps its entries and the files before the bad one have already
// been logged.
int32_t ListSystemFiles(const NolChar *system, const ListingLines &lines, UserCallback callback,
                        void *userData, DList &list) {
    if (int32_t code = ParseSystemFiles(system, lines, callback, userData, list)) return code;
    return WalkSystemFiles(list, lines, callback, userData);
}

}  // namespace nol
