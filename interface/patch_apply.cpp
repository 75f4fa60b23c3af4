// NolPatchApply: applies a difference file to an old pattern set.
#include "interface/apply_options.h"
#include "interface/boundary.h"
#include "interface/checks.h"
#include "pipeline/folder_claims.h"
#include "pipeline/pattern_session.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

// Takes a reference, so the caller must dereference the host's pointer; PatchApply does that only
// after CheckApplyParameters has passed. The line shows the host's own texts, not the resolved
// paths.
void WriteStartLine(const NolPaParams_t &params, int32_t option, UserCallback callback,
                    void *userData) {
    WideToAnsi src(params.srcFolder), diff(params.diffFile), dst(params.dstFolder),
        temp(params.tempFolder), lib(params.libFolder);
    LogMessage(callback, userData, LOG_INFO,
               "start to apply file in (%s) with (%s) and output it to (%s), temp(%s), "
               "lib_folder(%s),option(%d), callback(%p:%p)",
               src.text(), diff.text(), dst.text(), temp.text(), lib.text(), option,
               reinterpret_cast<void *>(callback), userData);
}

int32_t PatchApply(const NolPaParams_t *params, int32_t option, UserCallback callback,
                   void *userData, uintptr_t reserved1, uintptr_t reserved2,
                   const ApplyOptions &options) {
    ApplyPaths resolved;
    if (int32_t code = CheckApplyParameters(params, option, reserved1, reserved2, callback,
                                            userData, &resolved)) {
        return code;
    }
    WriteStartLine(*params, option, callback, userData);
    PatternSession session(callback, userData, resolved.lib.text, resolved.temp.text, true, true);

    NolChar srcFolder[kPathUnits] = {}, diffFile[kPathUnits] = {}, dstFolder[kPathUnits] = {};
    CopyText(srcFolder, resolved.src.text, kMaxPathChars);
    NormalizeFolder(srcFolder);
    CopyText(diffFile, resolved.diff.text, kMaxPathChars);
    ReplaceSlashes(diffFile);
    CopyText(dstFolder, resolved.dst.text, kMaxPathChars);
    NormalizeFolder(dstFolder);

    // An apply cannot be cancelled: the answer to CMD_START is not looked at.
    if (callback) callback(CMD_START, 0, nullptr, userData);
    // Held until the call returns: the destination has one writer, the source is read whole and
    // the temporary folder's working names are this call's alone.
    FolderClaims claims;
    claims.Add(srcFolder, FolderRole::kRead);
    claims.Add(dstFolder, FolderRole::kDestination);
    claims.Add(session.tempFolder(), FolderRole::kTemporary);
    if (!claims.Acquire(session) ||
        !session.ApplyDifference(srcFolder, diffFile, dstFolder, options.removeDropped)) {
        return CloseFailedOperation(session.resultCode(), callback, userData);
    }
    if (callback) callback(CMD_END, 0, nullptr, userData);
    LogMessage(callback, userData, LOG_INFO, "%s", ResultMessage(ERR_SUCCESS));
    return ERR_SUCCESS;
}

}  // namespace

int32_t PatchApplyWith(const NolPaParams_t *params, int32_t option, UserCallback callback,
                       void *userData, const ApplyOptions &options) {
    return RunPatternOperation(callback, userData, [&] {
        return PatchApply(params, option, callback, userData, 0, 0, options);
    });
}

}  // namespace nol

extern "C" NOLPATCH_API int32_t NolPatchApply(const NolPaParams_t *params, int32_t option,
                                              UserCallback callback, void *userData,
                                              uintptr_t reserved1, uintptr_t reserved2) {
    return nol::RunPatternOperation(callback, userData, [&] {
        return nol::PatchApply(params, option, callback, userData, reserved1, reserved2, {});
    });
}
