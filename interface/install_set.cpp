// InstallSetWith: a whole release becomes the set in a folder, in one commit.
#include "interface/install_set.h"

#include "interface/boundary.h"
#include "interface/checks.h"
#include "pipeline/folder_claims.h"
#include "pipeline/install_pipeline.h"
#include "pipeline/pattern_session.h"
#include "util/dlist.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

int32_t InstallSet(const NolChar *srcFolder, const NolChar *dstFolder, const NolChar *tempFolder,
                   UserCallback callback, void *userData) {
    if (srcFolder == nullptr || dstFolder == nullptr || tempFolder == nullptr || *srcFolder == 0 ||
        *dstFolder == 0 || *tempFolder == 0) {
        LogMessage(callback, userData, LOG_ERROR, "%s", "One of the parameters is NULL or empty.");
        return ERR_BAD_PARAMETERS;
    }
    NolChar src[kPathUnits] = {}, dst[kPathUnits] = {}, temp[kPathUnits] = {};
    for (auto [given, out] : {std::pair{srcFolder, src}, {dstFolder, dst}, {tempFolder, temp}}) {
        if (ResolveFullPath(out, given) == nullptr) {
            LogMessage(callback, userData, LOG_ERROR, "The path [%s] is invalid.",
                       WideToAnsi(given).text());
            return ERR_BAD_PARAMETERS;
        }
    }
    NormalizeFolder(src);
    NormalizeFolder(dst);
    if (!IsExistingFolder(src) || !IsExistingFolder(dst) || !IsExistingFolder(temp)) {
        LogMessage(callback, userData, LOG_ERROR, "%s", "bad parameters! a folder does NOT exist");
        return ERR_BAD_PARAMETERS;
    }
    LogMessage(callback, userData, LOG_INFO, "start to install the set in (%s) as (%s), temp(%s)",
               WideToAnsi(src).text(), WideToAnsi(dst).text(), WideToAnsi(temp).text());
    PatternSession session(callback, userData, nullptr, temp, true, true);
    if (callback) callback(CMD_START, 0, nullptr, userData);
    FolderClaims claims;
    claims.Add(src, FolderRole::kRead);
    claims.Add(dst, FolderRole::kDestination);
    claims.Add(session.tempFolder(), FolderRole::kTemporary);
    if (!claims.Acquire(session))
        return CloseFailedOperation(session.resultCode(), callback, userData);
    OwningDList files;
    const ListingLines lines{"Parse old system [%s] failed or there is no file specified.",
                             "source file name (%s) is invalid.", ERR_SOURCE_NOT_VALID,
                             "source file(s): %s", "                %s"};
    if (int32_t code = ListSystemFiles(src, lines, callback, userData, files)) return code;
    if (!InstallPatternSet(session, files, dst)) {
        return CloseFailedOperation(session.resultCode(), callback, userData);
    }
    if (callback) callback(CMD_END, 0, nullptr, userData);
    LogMessage(callback, userData, LOG_INFO, "%s", ResultMessage(ERR_SUCCESS));
    return ERR_SUCCESS;
}

}  // namespace

int32_t InstallSetWith(const NolChar *srcFolder, const NolChar *dstFolder,
                       const NolChar *tempFolder, UserCallback callback, void *userData) {
    return RunPatternOperation(callback, userData, [&] {
        return InstallSet(srcFolder, dstFolder, tempFolder, callback, userData);
    });
}

}  // namespace nol
