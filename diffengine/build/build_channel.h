// One build channel of pbld64.dll: header, one compare, close. The compare writes the complete
// difference file under a temporary name beside its target; the close renames it into place.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "common/rtpatch.h"
#include "diffengine/format/difference_file.h"
#include "diffengine/format/file_io.h"
#include "platform/string.h"
#include "platform/temporary_file.h"
#include "platform/threads.h"

namespace nol::diff {

// The arguments of RTPatchBuildCompareFiles besides the channel.
struct CompareArguments {
    rtpatch::ProgressFn progress = nullptr;
    const NolChar *diffPath = nullptr;
    const rtpatch::SystemsRecord *systems = nullptr;
    const NolChar *entryName = nullptr;
    bool reservedAsExpected = false;  // -1, -1, 0, null, null, 0, 0
    uint32_t options = 0;
};

class BuildChannel {
  public:
    rtpatch::BuildCode SetFormat(int32_t format);
    rtpatch::BuildCode WriteHeader(const NolChar *diffPath, uint32_t flags, uint32_t value8,
                                   uint32_t value0, bool reservedNull, int32_t patchVersion);
    rtpatch::BuildCode Compare(const CompareArguments &args);
    // kOk when closed; kCloseRetry when the finished file could not be renamed into place yet
    // (once per channel); kRenameFailed when it could not and was deleted.
    rtpatch::BuildCode Close();
    rtpatch::BuildCode NextWarning(rtpatch::WarningRecord *record);
    // The text of the last failure, null when the last call succeeded.
    const NolChar *ErrorString() const { return error_.empty() ? nullptr : error_.c_str(); }

    // Calls on one channel are serialised; a progress function may call back into its channel.
    platform::RecursiveMutex &Mutex() { return mutex_; }

  private:
    enum class Stage { kOpen, kHeader, kCompared, kFailed };

    rtpatch::BuildCode Fail(rtpatch::BuildCode code, String message);
    rtpatch::BuildCode CheckCompareArguments(const CompareArguments &args);
    rtpatch::BuildCode ReadInput(const NolChar *path, const char *role, std::vector<uint8_t> *data);
    rtpatch::BuildCode WriteDifference(const DifferenceHeader &header,
                                       std::span<const uint8_t> payload);
    void AddWarnings(const DifferenceHeader &header);

    platform::RecursiveMutex mutex_;
    Stage stage_ = Stage::kOpen;
    String diffPath_;
    platform::TemporaryFile finished_;
    bool renameRetried_ = false;
    std::deque<String> warnings_;
    String currentWarning_;
    String error_;
};

}  // namespace nol::diff
