// NolIsLibRunnable: whether the difference engine can be used from a library folder on this
// machine. It only loads and inspects the two libraries; it calls neither and keeps nothing
// loaded. It touches no process-wide state, so it takes no lock.
#include <new>

#include "engine/library_module.h"
#include "engine/processor_check.h"
#include "interface/boundary.h"
#include "nolpatch/nolpatch.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

class RunnableCheck {
  public:
    RunnableCheck(UserCallback callback, void *userData)
        : callback_(callback), userData_(userData) {}
    ~RunnableCheck() {
        build_.reset();
        apply_.reset();
    }
    RunnableCheck(const RunnableCheck &) = delete;
    RunnableCheck &operator=(const RunnableCheck &) = delete;

    bool Run(const NolChar *libFolder) {
        if (RunsOnItanium()) return Fail("Lib is not runnable on Itanium platform.");
        if (libFolder == nullptr || libFolder[0] == 0) return Fail("Lib path is invalid.");
        NolChar fullPath[kPathUnits];
        if (ResolveFullPath(fullPath, libFolder) == nullptr) {
            return Fail("Lib path [%s] is invalid.", WideToAnsi(libFolder).text());
        }
        if (!IsExistingFolder(fullPath)) {
            return Fail("bad parameters! input lib folder (%s) NOT exist",
                        WideToAnsi(libFolder).text());
        }
        LogMessage(callback_, userData_, LOG_INFO,
                   "start to check whether the library is runnable, with lib_folder(%s), "
                   "callback(%p:%p)",
                   WideToAnsi(libFolder).text(), reinterpret_cast<void *>(callback_), userData_);
        NormalizeFolder(fullPath);  // at most 259 characters, so the '\' fits
        return LoadBoth(fullPath);
    }

  private:
    bool Fail(const char *line) {
        LogMessage(callback_, userData_, LOG_ERROR, "%s", line);
        return false;
    }
    template <class Arg>
    bool Fail(const char *format, Arg arg) {
        LogMessage(callback_, userData_, LOG_ERROR, format, arg);
        return false;
    }

    bool LoadBoth(const NolChar *folder) {
        build_ = LoadEngineLibrary(folder, rtpatch::kBuildLibraryName);
        if (!build_) {
            return Fail("fail to load the RtPatch build library: %d",
                        static_cast<int32_t>(platform::LastError()));
        }
        rtpatch::BuildEntryPoints entryPoints;
        if (!ResolveBuildEntryPoints(build_, &entryPoints)) {
            return Fail("fail to locate all necessary symbols in the RtPatch build library");
        }
        apply_ = LoadEngineLibrary(folder, rtpatch::kApplyLibraryName);
        if (!apply_) {
            return Fail("fail to load the RtPatch apply library: %d",
                        static_cast<int32_t>(platform::LastError()));
        }
        if (ResolveApplyEntryPoint(apply_) == nullptr) {
            return Fail("fail to locate all necessary symbols in the RtPatch apply library");
        }
        return true;
    }

    UserCallback callback_;
    void *userData_;
    // Freed build first, then apply, by the destructor.
    platform::LibraryModule build_;
    platform::LibraryModule apply_;
};

}  // namespace
}  // namespace nol

extern "C" NOLPATCH_API uint8_t NolIsLibRunnable(const NolChar *libFolder, UserCallback callback,
                                                 void *userData) {
    using namespace nol;
    try {
        RunnableCheck check(callback, userData);
        return check.Run(libFolder) ? 1 : 0;
    } catch (...) {
        // Only the line: this check answers yes or no, not with a result code.
        ReportCaughtException(callback, userData);
    }
    return 0;
}
