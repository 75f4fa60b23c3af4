// RtPatchAdapter: construction, loading the engine's libraries, the difference path and the
// command line, shared by the listing, the apply and the build.
#include "engine/rtpatch_adapter.h"

#include <cstring>

#include "util/log.h"
#include "util/paths.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

constexpr size_t kFolderCopyChars = 260;
constexpr size_t kDiffPathChars = 260;          // a path that has an extension
constexpr size_t kStrippedDiffPathUnits = 256;  // a path given its '.'
constexpr size_t kCommandLineUnits = 4096;

constinit EngineProcessState g_engineState = {nullptr, nullptr, -1, {}, {}, {}};

}  // namespace

EngineProcessState &EngineState() {
    return g_engineState;
}

RtPatchAdapter::RtPatchAdapter(UserCallback callback, void *userData, const NolChar *libFolder)
    : callback_(callback), userData_(userData), libFolder_{}, errorCode_(ERR_SUCCESS) {
    g_engineState.progressCallback = callback;
    g_engineState.progressUserData = userData;
    // 260 characters, one appended '\' and the NUL fit the field.
    CopyText(libFolder_, libFolder, kFolderCopyChars);
    NormalizeFolder(libFolder_);
}

RtPatchAdapter::~RtPatchAdapter() {
    buildLib_.reset();
    applyLib_.reset();
}

void RtPatchAdapter::log(int32_t level, const char *line) {
    LogMessage(callback_, userData_, level, "%s", line);
}

bool RtPatchAdapter::loadLibrary(platform::LibraryModule &slot, const char *fileName,
                                 const char *failureFormat) {
    if (slot) return true;
    // The path is formed in room for 264 characters. A folder so long that the file name does
    // not fit behind it is refused like a library that does not load, rather than cut into the
    // path of some other file.
    uint32_t reason = platform::kErrorFilenameExcedRange;
    if (TextLength(libFolder_) + std::strlen(fileName) < kLibFolderUnits) {
        slot = LoadEngineLibrary(libFolder_, fileName);
        reason = platform::LastError();
    }
    if (slot) return true;
    // The number is the system's reason, as NolIsLibRunnable's line gives it (126: not found);
    // the adapter's own code stays as it was.
    LogMessage(callback_, userData_, LOG_ERROR, failureFormat, static_cast<int32_t>(reason));
    return false;
}

bool RtPatchAdapter::loadBuildLibrary() {
    return loadLibrary(buildLib_, rtpatch::kBuildLibraryName,
                       "fail to load the RtPatch build library: %d");
}

bool RtPatchAdapter::loadApplyLibrary() {
    return loadLibrary(applyLib_, rtpatch::kApplyLibraryName,
                       "fail to load the RtPatch apply library: %d");
}

rtpatch::Apply32WFn RtPatchAdapter::resolveApply() {
    const rtpatch::Apply32WFn apply = ResolveApplyEntryPoint(applyLib_);
    if (apply == nullptr) log(LOG_ERROR, "Merge: can't find RTPatchApply32W");
    return apply;
}

// The engine needs a difference path with an extension: a path without one gets a '.' appended
// (only the last component counts). `prepared` holds kDiffPathChars + 1 units. A path that does
// not fit its room is refused, never cut: a cut path names another file.
bool RtPatchAdapter::prepareDiffPath(const NolChar *diffPath, NolChar *prepared) {
    const size_t length = TextLength(diffPath);
    // The entry points refuse an empty path; this keeps the engine from ever seeing one.
    if (length == 0) {
        log(LOG_ERROR, "The difference file path is empty.");
        errorCode_ = ERR_GENERIC;
        return false;
    }
    if (HasExtension(diffPath)) {
        if (length <= kDiffPathChars) {
            CopyText(prepared, diffPath, kDiffPathChars);
            return true;
        }
    } else if (length + 1 < kStrippedDiffPathUnits) {
        StripExtension(diffPath, prepared);
        LogMessage(callback_, userData_, LOG_INFO,
                   "There is no extension name for difference file, append [.] to it as [%s] "
                   "for RtPatch",
                   WideToAnsi(prepared).text());
        return true;
    }
    LogMessage(callback_, userData_, LOG_ERROR,
               "The difference file path [%s] is too long for RtPatch.",
               WideToAnsi(diffPath).text());
    errorCode_ = ERR_GENERIC;
    return false;
}

// A command line must fit in 4096 characters with its NUL; a longer one is refused rather than
// cut. (With the path limits above, today's command lines stay far below it.)
bool RtPatchAdapter::commandLineFits(const String &commandLine) {
    if (commandLine.size() < kCommandLineUnits) return true;
    log(LOG_ERROR, "The RtPatch command line does not fit in 4096 characters.");
    errorCode_ = ERR_GENERIC;
    return false;
}

}  // namespace nol
