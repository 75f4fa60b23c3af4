/*
 * Asks the engine adapter for the old file names stored in a difference file and turns its stored
 * error, false return or empty list into one result code.
 */
#include "tools/nolpatch/diff_listing.h"

#include "engine/rtpatch_adapter.h"
#include "tools/nolpatch/file_system.h"

namespace nolcli {

int32_t ListOldFiles(const std::string &engineFolder, const String &diff, HostReporter &reporter,
                     std::vector<std::string> *names) {
    // On failure the caller finds an empty list, not names from an earlier call.
    names->clear();
    const String folder = nol::platform::Utf8ToUtf16Lenient(AbsolutePath(engineFolder));
    nol::RtPatchAdapter adapter(&HostReporter::Callback, &reporter, folder.c_str());
    std::vector<nol::String> listed;
    const bool listedAny = adapter.getFilenameFromDiffEntry(diff.c_str(), &listed);
    // Tested before the return value, so that a specific stored code wins over ERR_GENERIC.
    if (adapter.errorCode() != ERR_SUCCESS) return adapter.errorCode();
    // No engine (nothing stored) or a file that names no old files.
    if (!listedAny) return ERR_GENERIC;
    if (listed.empty()) return ERR_DIFF_NOT_VALID;
    for (const nol::String &name : listed) names->push_back(Utf16ToUtf8(name));
    return ERR_SUCCESS;
}

}  // namespace nolcli
