// FinishInterruptedUpdate: see finish_update.h.
#include "interface/finish_update.h"

#include "interface/boundary.h"
#include "pipeline/folder_claims.h"
#include "pipeline/pattern_session.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

int32_t Finish(const NolChar *setFolder, const NolChar *tempFolder, UserCallback callback,
               void *userData) {
    NolChar folder[kPathUnits] = {}, temp[kPathUnits] = {};
    if (setFolder == nullptr || tempFolder == nullptr ||
        ResolveFullPath(folder, setFolder) == nullptr ||
        ResolveFullPath(temp, tempFolder) == nullptr || !IsExistingFolder(folder) ||
        !IsExistingFolder(temp)) {
        LogMessage(callback, userData, LOG_ERROR, "%s", "bad parameters! a folder does NOT exist");
        return ERR_BAD_PARAMETERS;
    }
    NormalizeFolder(folder);
    PatternSession session(callback, userData, nullptr, temp, true, true);
    // The claim of a destination recovers the folder and removes a staging's leftovers.
    FolderClaims claims;
    claims.Add(folder, FolderRole::kDestination);
    claims.Add(session.tempFolder(), FolderRole::kTemporary);
    if (!claims.Acquire(session))
        return CloseFailedOperation(session.resultCode(), callback, userData);
    return ERR_SUCCESS;
}

}  // namespace

int32_t FinishInterruptedUpdate(const NolChar *setFolder, const NolChar *tempFolder,
                                UserCallback callback, void *userData) {
    return RunPatternOperation(callback, userData,
                               [&] { return Finish(setFolder, tempFolder, callback, userData); });
}

}  // namespace nol
