// RtPatchAdapter: building a difference file, with the engine's progress, warnings and the retry
// of a channel that does not close at once.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "engine/code_page_guard.h"
#include "engine/rtpatch_adapter.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/wide_to_ansi.h"

namespace nol {
namespace {

constexpr size_t kFileCopyChars = 260;
constexpr uint32_t kCloseRetryMilliseconds = 1000;
// An engine that never stops returning warnings must not hang the build.
constexpr int kMaxWarnings = 4096;

// The old or the new files of one compare: the array the engine reads and a copy of each path.
class PathList {
  public:
    bool allocate(int32_t count) {
        const size_t n = static_cast<size_t>(count);
        copies_.reset(new (std::nothrow) std::unique_ptr<NolChar[]>[n]);
        items_.reset(new (std::nothrow) const NolChar *[n]());
        return copies_ != nullptr && items_ != nullptr;
    }
    bool copy(int32_t index, const NolChar *path) {
        const auto i = static_cast<size_t>(index);
        copies_[i].reset(new (std::nothrow) NolChar[kFileCopyChars + 1]);
        if (copies_[i] == nullptr) return false;
        CopyText(copies_[i].get(), path, kFileCopyChars);
        items_[i] = copies_[i].get();
        return true;
    }
    const NolChar *const *items() const { return items_.get(); }

  private:
    std::unique_ptr<std::unique_ptr<NolChar[]>[]> copies_;
    std::unique_ptr<const NolChar *[]> items_;
};

// The engine's text in the ANSI code page, into the process-wide buffer whose last byte stays 0.
// A text longer than the buffer arrives cut, as every diagnostic line does.
const char *ToAnsiText(const NolChar *text) {
    char *out = EngineState().ansiText;
    constexpr int kRoom = static_cast<int>(kEngineTextBytes) - 1;
    out[0] = '\0';
    if (text == nullptr) return out;
    const uint32_t flags = platform::kCompositeCheck;
    if (platform::WideToAnsi(flags, text, -1, out, kRoom) > 0) return out;
    out[0] = '\0';
    if (platform::LastError() != platform::kErrorInsufficientBuffer) return out;
    const int needed = platform::WideToAnsi(flags, text, -1, nullptr, 0);
    if (needed <= 0) return out;
    std::string whole(static_cast<size_t>(needed), '\0');
    if (platform::WideToAnsi(flags, text, -1, whole.data(), needed) > 0) {
        std::memcpy(out, whole.data(), static_cast<size_t>(kRoom));
    }
    return out;
}

}  // namespace

struct RtPatchAdapter::BuildRun {
    BuildRun(int32_t oldFileCount, const NolChar *const *oldFilePaths, int32_t newFileCount,
             const NolChar *const *newFilePaths)
        : oldCount(oldFileCount),
          oldPaths(oldFilePaths),
          newCount(newFileCount),
          newPaths(newFilePaths) {}

    int32_t oldCount;
    const NolChar *const *oldPaths;
    int32_t newCount;
    const NolChar *const *newPaths;

    rtpatch::BuildEntryPoints api;
    const CodePageGuard *guard = nullptr;
    int32_t channel = rtpatch::kNoChannel;
    // The last code of a header, compare or close; until one came, a value that means a generic
    // failure.
    int32_t lastCode = -1;
    bool outOfMemory = false;
    bool exceptionCaught = false;
    PathList oldList;
    PathList newList;

    // One engine call under the fault guard; false (and noted) when it raised anything.
    template <class Call>
    bool engine(Call &&call) {
        if (CallEngine(*guard, call)) return true;
        exceptionCaught = true;
        return false;
    }
};

int32_t BuildResultCode(int32_t lastCode) {
    using rtpatch::BuildCode;
    switch (static_cast<BuildCode>(lastCode)) {
        case BuildCode::kCancelled:
            return ERR_USER_CANCEL;
        // An input that cannot be read and an output that cannot be created, written or put in
        // place are all failures of the disk.
        case BuildCode::kReadFailed:
        case BuildCode::kCreateFailed:
        case BuildCode::kWriteFailed:
        case BuildCode::kRenameFailed:
            return ERR_DISK_ACCESS;
        case BuildCode::kOutOfMemory:
            return ERR_OUT_OF_MEMORY;
        default:
            return ERR_GENERIC;
    }
}

int32_t RtPatchAdapter::buildProgressCallback(uint32_t value) {
    EngineProcessState &state = EngineState();
    // The engine counts to 32768. A larger value is taken as 32768, so that no percentage above
    // 100 (nor, once the product overflows, a small one) comes out of it.
    const uint32_t bounded =
        value < rtpatch::kProgressComplete ? value : rtpatch::kProgressComplete;
    const auto percent = static_cast<int32_t>(50u + bounded * 50u / rtpatch::kProgressComplete);
    if (percent == state.lastBuildPercent) return 0;
    // 100 is the entry point's to report, at the very end.
    if (percent == 100) return 0;
    state.lastBuildPercent = percent;
    if (ReportProgress(state.progressCallback, state.progressUserData, percent) != 1) return 0;
    LogMessage(state.progressCallback, state.progressUserData, LOG_ERROR,
               "user canceled during RtPatch diff file building (%d)", percent);
    return rtpatch::kProgressCancel;
}

bool RtPatchAdapter::buildDiffFile(int32_t oldCount, const NolChar *const *oldPaths,
                                   int32_t newCount, const NolChar *const *newPaths,
                                   const NolChar *diffPath, bool compareOptionA,
                                   bool compareOptionB, const NolChar *entryName) {
    if (!loadBuildLibrary()) return false;
    BuildRun run(oldCount, oldPaths, newCount, newPaths);
    if (!ResolveBuildEntryPoints(buildLib_, &run.api)) {
        log(LOG_ERROR, "fail to locate all necessary symbols in the RtPatch build library");
        return failBuild(run);
    }
    log(LOG_INFO, " All entry points in rtpatch build dll were located. Now build patch.");

    const CodePageGuard guard(callback_, userData_);
    run.guard = &guard;
    bool built = false;
    try {
        built = runBuild(run, diffPath, compareOptionA, compareOptionB, entryName);
    } catch (...) {
        // Our own steps between the engine calls fail like an engine call.
        guard.restore();
        run.exceptionCaught = true;
    }
    if (run.exceptionCaught) {
        built = false;
        log(LOG_ERROR, "Exception caught when calling rtpatch build function. Build failed.");
        errorCode_ = ERR_GENERIC;
        run.outOfMemory = false;
        run.lastCode = -1;
        closeChannelIgnoringResult(run);
    }
    // The record must not keep pointers into the lists, which go with this call.
    EngineState().systems = {};
    return built || failBuild(run);
}

// The steps from opening the channel to checking the output. False on the first failure, with
// the channel closed unless an engine call raised (the caller closes it then).
bool RtPatchAdapter::runBuild(BuildRun &run, const NolChar *diffPath, bool compareOptionA,
                              bool compareOptionB, const NolChar *entryName) {
    const rtpatch::BuildEntryPoints &api = run.api;
    int32_t channel = rtpatch::kNoChannel;
    if (!run.engine([&] { channel = api.open(); })) return false;
    if (channel == rtpatch::kNoChannel) {
        log(LOG_ERROR, "Error opening Build Channel");
        return false;
    }
    run.channel = channel;
    if (!run.engine([&] {
            api.setPatchVersion(rtpatch::kPatchVersion);
            api.setFormat(channel, rtpatch::kFormat);
        })) {
        return false;
    }

    // Whether an old file was there or not, the engine writes a new one. The path the engine
    // writes (and the output check reads) goes too, when the '.' made it another one: a file
    // left there by an earlier build must not pass for this build's output.
    platform::DeleteFile(diffPath);
    NolChar prepared[kPreparedPathUnits];
    if (!prepareDiffPath(diffPath, prepared)) {
        closeChannelIgnoringResult(run);
        return false;
    }
    if (StringView(prepared) != StringView(diffPath, TextLength(diffPath))) {
        platform::DeleteFile(prepared);
    }

    int32_t code = -1;
    if (!run.engine([&] {
            code = api.writeHeader(channel, prepared, rtpatch::kHeaderFeatures,
                                   rtpatch::kHeaderChecksumWidth, rtpatch::kHeaderReserved, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
        })) {
        return false;
    }
    run.lastCode = code;
    run.guard->check(kWriteHeaderLines);
    if (code != 0) {
        reportEngineMessages(run);
        closeChannelIgnoringResult(run);
        return false;
    }

    if (!copyPathLists(run)) {
        closeChannelIgnoringResult(run);
        return false;
    }
    rtpatch::SystemsRecord &systems = EngineState().systems;
    systems = {sizeof(rtpatch::SystemsRecord),
               static_cast<uint32_t>(run.oldCount),
               run.oldList.items(),
               static_cast<uint32_t>(run.newCount),
               0,
               run.newList.items()};
    const uint32_t options = (compareOptionA ? rtpatch::kOptionThoroughMatcher : 0u) +
                             (compareOptionB ? rtpatch::kOptionStrongEntropy : 0u);
    code = -1;
    if (!run.engine([&] {
            code = api.compareFiles(
                channel, &buildProgressCallback, prepared, &systems, entryName,
                rtpatch::kCompareReservedMinusOne, rtpatch::kCompareReservedMinusOne,
                rtpatch::kCompareReservedZero, nullptr, nullptr, rtpatch::kCompareReservedZero,
                rtpatch::kCompareReservedZero, options);
        })) {
        return false;
    }
    run.lastCode = code;
    run.guard->check(kCompareFilesLines);
    if (code != 0) {
        reportEngineMessages(run);
        closeChannelIgnoringResult(run);
        return false;
    }

    if (!closeChannel(run)) return false;
    if (IsExistingFile(prepared) && GetFileSizeOrZero(prepared) > 0) {
        log(LOG_INFO, "Successfully finish RtPatch build process");
        return true;
    }
    LogMessage(callback_, userData_, LOG_ERROR,
               "Either %s is not generated or the file size is zero", WideToAnsi(prepared).text());
    return false;
}

bool RtPatchAdapter::copyPathLists(BuildRun &run) {
    if (run.oldCount < 0 || run.newCount < 0 || (run.oldCount > 0 && run.oldPaths == nullptr) ||
        (run.newCount > 0 && run.newPaths == nullptr)) {
        log(LOG_ERROR, "Invalid file list for RtPatch build.");
        return false;
    }
    auto outOfMemory = [&](const char *format, int32_t index) {
        LogMessage(callback_, userData_, LOG_ERROR, format, index);
        errorCode_ = ERR_OUT_OF_MEMORY;
        run.outOfMemory = true;
        return false;
    };
    if (!run.oldList.allocate(run.oldCount)) {
        return outOfMemory("Can not allocate memory for old system.", 0);
    }
    if (!run.newList.allocate(run.newCount)) {
        return outOfMemory("Can not allocate memory for new system.", 0);
    }
    struct Side {
        PathList &list;
        int32_t count;
        const NolChar *const *paths;
        const char *tooLongFormat;
        const char *noMemoryFormat;
    };
    const Side sides[] = {
        {run.oldList, run.oldCount, run.oldPaths,
         "The path of old file[%d] is too long for RtPatch.",
         "Can not allocate memory for old file[%d]."},
        {run.newList, run.newCount, run.newPaths,
         "The path of new file[%d] is too long for RtPatch.",
         "Can not allocate memory for new file[%d]."},
    };
    for (const Side &side : sides) {
        for (int32_t i = 0; i < side.count; ++i) {
            // A copy has room for 260 characters; a longer path is refused, not cut into another.
            if (TextLength(side.paths[i]) > kFileCopyChars) {
                LogMessage(callback_, userData_, LOG_ERROR, side.tooLongFormat, i);
                return false;
            }
            if (!side.list.copy(i, side.paths[i])) return outOfMemory(side.noMemoryFormat, i);
        }
    }
    return true;
}

void RtPatchAdapter::reportEngineMessages(BuildRun &run) {
    for (int i = 0; i < kMaxWarnings; ++i) {
        rtpatch::WarningRecord warning = {sizeof(rtpatch::WarningRecord), 0, nullptr};
        if (!run.engine([&] { run.api.getWarning(run.channel, &warning); })) return;
        if (warning.hasWarning == 0) break;
        LogMessage(callback_, userData_, LOG_WARNING, "%s", ToAnsiText(warning.text));
    }
    const NolChar *error = nullptr;
    if (!run.engine([&] { error = run.api.getErrorString(run.channel); })) return;
    if (error != nullptr && error[0] != 0) {
        LogMessage(callback_, userData_, LOG_ERROR, "%s", ToAnsiText(error));
    }
}

void RtPatchAdapter::closeChannelIgnoringResult(BuildRun &run) {
    if (run.channel == rtpatch::kNoChannel) return;
    // Marked closed first: a close that raises is not tried again.
    const int32_t channel = std::exchange(run.channel, rtpatch::kNoChannel);
    run.engine([&] { run.api.close(channel); });
}

bool RtPatchAdapter::closeChannel(BuildRun &run) {
    int32_t code = -1;
    if (!run.engine([&] { code = run.api.close(run.channel); })) return false;
    run.lastCode = code;
    if (code == rtpatch::Value(rtpatch::BuildCode::kCloseRetry)) {
        LogMessage(callback_, userData_, LOG_ERROR,
                   "Error close build channel[%d]. Wait a second and try again.", code);
        platform::Sleep(kCloseRetryMilliseconds);
        code = -1;
        if (!run.engine([&] { code = run.api.close(run.channel); })) return false;
        run.lastCode = code;
        if (code == rtpatch::Value(rtpatch::BuildCode::kCloseRetry)) {
            LogMessage(callback_, userData_, LOG_ERROR, "Error close build channel[%d].", code);
            return false;
        }
        log(LOG_INFO, "Close build channel succeed!");
    }
    run.channel = rtpatch::kNoChannel;
    return true;
}

bool RtPatchAdapter::failBuild(const BuildRun &run) {
    if (!run.outOfMemory) errorCode_ = BuildResultCode(run.lastCode);
    log(LOG_ERROR, "Failed to finish RtPatch build process.");
    return false;
}

}  // namespace nol
