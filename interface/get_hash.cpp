// NolGetHash: the digest of a pattern set's decrypted content.
#include "interface/boundary.h"
#include "interface/checks.h"
#include "pipeline/folder_claims.h"
#include "pipeline/pattern_session.h"
#include "util/log.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

int32_t GetHash(const NolChar *system, const NolChar *tempFolder, char *buf, int32_t bufLen,
                UserCallback callback, void *userData, uintptr_t reserved1, uintptr_t reserved2) {
    HashPaths resolved;
    if (int32_t code = CheckHashParameters(system, tempFolder, buf, bufLen, reserved1, reserved2,
                                           callback, userData, &resolved)) {
        return code;
    }
    {
        WideToAnsi systemText(system);
        WideToAnsi tempText(tempFolder);
        LogMessage(callback, userData, LOG_INFO,
                   "start to get system [%s] hash, temp(%s), callback(%p:%p)", systemText.text(),
                   tempText.text(), reinterpret_cast<void *>(callback), userData);
    }
    PatternSession session(callback, userData, nullptr, resolved.temp.text, true, true);

    // The set is read whole: a commit another process is making finishes first.
    FolderClaims claims;
    claims.AddSet(resolved.system.text);
    claims.Add(session.tempFolder(), FolderRole::kTemporary);
    if (!claims.Acquire(session)) {
        return CloseFailedOperation(session.resultCode(), callback, userData);
    }

    OwningDList files;
    const ListingLines lines{"Parse old system [%s] failed or there is no file specified.",
                             "source file name (%s) is invalid.", ERR_SOURCE_NOT_VALID,
                             "source file(s): %s", "                %s"};
    if (int32_t code = ListSystemFiles(resolved.system.text, lines, callback, userData, files)) {
        return code;
    }
    if (!session.HashPatternSet(files, buf, bufLen)) {
        return CloseFailedOperation(session.resultCode(), callback, userData);
    }
    LogMessage(callback, userData, LOG_INFO, "successfully get system hash.");
    return ERR_SUCCESS;
}

}  // namespace
}  // namespace nol

extern "C" NOLPATCH_API int32_t NolGetHash(const NolChar *system, const NolChar *tempFolder,
                                           char *buf, int32_t bufLen, UserCallback callback,
                                           void *userData, uintptr_t reserved1,
                                           uintptr_t reserved2) {
    return nol::RunPatternOperation(callback, userData, [&] {
        return nol::GetHash(system, tempFolder, buf, bufLen, callback, userData, reserved1,
                            reserved2);
    });
}
