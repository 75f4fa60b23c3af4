// NolPatchBuild: builds one difference file between two pattern sets.
#include "interface/boundary.h"
#include "interface/checks.h"
#include "pipeline/folder_claims.h"
#include "pipeline/pattern_session.h"
#include "util/log.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

void WriteStartLine(const NolPbParams_t &params, int32_t option, UserCallback callback,
                    void *userData) {
    WideToAnsi diff(params.diffFile), oldSystem(params.oldSystem), newSystem(params.newSystem),
        temp(params.tempFolder), lib(params.libFolder);
    LogMessage(callback, userData, LOG_INFO,
               "start to build (%s) between (%s) and (%s), temp(%s), lib_folder(%s), "
               "option(%d), callback(%p:%p)",
               diff.text(), oldSystem.text(), newSystem.text(), temp.text(), lib.text(), option,
               reinterpret_cast<void *>(callback), userData);
}

constexpr ListingLines kOldListing{"Parse old system [%s] failed or there is no file specified.",
                                   "source file name [%s] is invalid.", ERR_SOURCE_NOT_VALID,
                                   "source file(s): %s", "                %s"};
constexpr ListingLines kNewListing{"Parse new system [%s] failed or there is no file specified.",
                                   "destination file name [%s] is invalid.", ERR_DEST_NOT_VALID,
                                   "destination file(s): %s", "                     %s"};

int32_t PatchBuild(const NolPbParams_t *params, int32_t option, UserCallback callback,
                   void *userData, uintptr_t reserved1, uintptr_t reserved2) {
    BuildPaths resolved;
    if (int32_t code = CheckBuildParameters(params, option, reserved1, reserved2, callback,
                                            userData, &resolved)) {
        return code;
    }
    WriteStartLine(*params, option, callback, userData);
    // Each option bit, when set, turns one build switch off.
    PatternSession session(callback, userData, resolved.lib.text, resolved.temp.text,
                           (option & 1) == 0, (option & 2) == 0);

    // Both sets are read whole (old or new, never half of a commit that another process is
    // making), and the temporary folder's working names are this call's alone.
    FolderClaims claims;
    claims.AddSet(resolved.oldSystem.text);
    claims.AddSet(resolved.newSystem.text);
    claims.Add(session.tempFolder(), FolderRole::kTemporary);
    if (!claims.Acquire(session)) {
        return CloseFailedOperation(session.resultCode(), callback, userData);
    }

    // Both systems are parsed before either is walked: a new system that cannot be listed is
    // reported ahead of a bad file name of the old one, and before any listing line.
    OwningDList oldFiles, newFiles;
    if (int32_t code =
            ParseSystemFiles(resolved.oldSystem.text, kOldListing, callback, userData, oldFiles)) {
        return code;
    }
    if (int32_t code =
            ParseSystemFiles(resolved.newSystem.text, kNewListing, callback, userData, newFiles)) {
        return code;
    }
    if (int32_t code = WalkSystemFiles(oldFiles, kOldListing, callback, userData)) return code;
    if (int32_t code = WalkSystemFiles(newFiles, kNewListing, callback, userData)) return code;
    if (callback && callback(CMD_START, 0, nullptr, userData) == 1) {
        LogMessage(callback, userData, LOG_ERROR, "User canceled in CMD_START.");
        return ERR_USER_CANCEL;
    }
    if (ReportProgress(callback, userData, 0) == 1) {
        LogMessage(callback, userData, LOG_ERROR, "User canceled in progress at %d percentage.", 0);
        return ERR_USER_CANCEL;
    }
    if (!session.BuildDifference(oldFiles, newFiles, resolved.diff.text)) {
        return CloseFailedOperation(session.resultCode(), callback, userData);
    }
    if (callback) {
        ReportProgress(callback, userData, 100);
        callback(CMD_END, 0, nullptr, userData);
    }
    LogMessage(callback, userData, LOG_INFO, "%s", ResultMessage(ERR_SUCCESS));
    LogMessage(callback, userData, LOG_INFO, "successfully build difference file");
    return ERR_SUCCESS;
}

}  // namespace
}  // namespace nol

extern "C" NOLPATCH_API int32_t NolPatchBuild(const NolPbParams_t *params, int32_t option,
                                              UserCallback callback, void *userData,
                                              uintptr_t reserved1, uintptr_t reserved2) {
    return nol::RunPatternOperation(callback, userData, [&] {
        return nol::PatchBuild(params, option, callback, userData, reserved1, reserved2);
    });
}
