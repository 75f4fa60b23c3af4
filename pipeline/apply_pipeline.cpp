// The apply pipeline: old set + difference file -> new encrypted set in the destination.
//
// The destination is replaced as a whole: every new file is first encrypted into a staging file
// beside its target, and only when all are staged are they renamed over their targets. A
// failure before that deletes the staged files, so the destination (and, when it is the source
// folder too, the old set) stays exactly as it was and the update can be retried.
#include <string>
#include <vector>

#include "engine/rtpatch_adapter.h"
#include "pipeline/ansi_path.h"
#include "pipeline/pattern_session.h"
#include "platform/platform.h"
#include "util/dlist.h"
#include "util/log.h"
#include "util/paths.h"

namespace nol {
namespace {

// A new file encrypted beside its target, waiting to be renamed over it.
struct StagedFile {
    String staging;
    String target;
};

String StagingName(size_t index) {
    return Widen("~ns" + std::to_string(index) + ".tmp");
}

bool HoldsAny(const NolChar *text, std::u16string_view chars) {
    for (const NolChar *p = text; *p; ++p) {
        if (chars.find(static_cast<char16_t>(*p)) != std::u16string_view::npos) return true;
    }
    return false;
}

}  // namespace

class ApplyRun {
  public:
    ApplyRun(PatternSession &session, const NolChar *srcFolder, const NolChar *diffFile,
             const NolChar *dstFolder)
        : s_(session),
          adapter_(session.callback(), session.userData(), session.libFolder()),
          srcFolder_(srcFolder),
          diffFile_(diffFile),
          dstFolder_(dstFolder) {}

    ~ApplyRun() { CleanUp(); }

    bool Run() {
        s_.Log(LOG_INFO, "Preparing old pattern files...");
        if (!ListOldNames() || !DecryptOldFiles() || !JoinOldFiles() || !ApplyPatch() ||
            !SplitNewFile() || !StageNewFiles() || !CommitStagedFiles()) {
            return false;
        }
        s_.StoreCode(ERR_SUCCESS);
        return true;
    }

  private:
    bool ListOldNames() {
        if (!adapter_.getFilenameFromDiffEntry(diffFile_, &names_) || names_.empty()) {
            s_.StoreCode(adapter_.errorCode() == ERR_SUCCESS ? ERR_GENERIC : adapter_.errorCode());
            s_.Log(LOG_ERROR, "Can not get old filenames from incremental file(%s).",
                   AnsiPath(diffFile_).text());
            return false;
        }
        return true;
    }

    bool DecryptOldFiles() {
        for (size_t i = 0; i < names_.size(); ++i) {
            const String &name = names_[i];
            if (name.empty()) {
                s_.Log(LOG_ERROR, "source file name got from incremental file is NULL.");
                s_.StoreCode(ERR_DIFF_NOT_VALID);
                return false;
            }
            const String source = String(srcFolder_) + name;
            if (source.size() > kMaxPathChars || HoldsAny(name.c_str(), u"\\:") ||
                HoldsAny(GetFileNamePart(source.c_str()).c_str(), u";,")) {
                s_.Log(LOG_ERROR, "source file name (%s) is invalid.",
                       AnsiPath(source.c_str()).text());
                s_.StoreCode(ERR_SOURCE_NOT_VALID);
                return false;
            }
            if (!s_.CheckWorkingPath(kOldWorkingPrefix, name.c_str())) return false;
            const String working = String(s_.tempFolder()) + kOldWorkingPrefix + name;
            if (!IsExistingFile(source.c_str())) {
                s_.Log(LOG_ERROR, "source file (%s) is not existing.",
                       AnsiPath(source.c_str()).text());
                s_.StoreCode(ERR_SOURCE_NOT_EXIST);
                return false;
            }
            s_.Log(LOG_INFO, "File %d[%s][%s]", static_cast<int32_t>(i),
                   AnsiPath(source.c_str()).text(), AnsiPath(working.c_str()).text());
            if (!s_.CryptPatternFile(source.c_str(), working.c_str(), false)) {
                s_.Log(LOG_ERROR, "Fail to decrypt old pattern file(%s) to (%s).",
                       AnsiPath(source.c_str()).text(), AnsiPath(working.c_str()).text());
                s_.StoreCodeUnlessSet(ERR_SOURCE_NOT_VALID);
                // The half-made working file is not in the list yet: remove it here.
                platform::DeleteFile(working.c_str());
                return false;
            }
            if (!s_.AppendWorkingPath(oldWorking_, working.c_str(),
                                      "Can not add filename [%s] to old file list.")) {
                platform::DeleteFile(working.c_str());
                return false;
            }
        }
        return true;
    }

    bool JoinOldFiles() {
        if (!s_.CheckJoinedPath(kJoinedOldName)) return false;
        const String joined = String(s_.tempFolder()) + kJoinedOldName;
        s_.Log(LOG_INFO, "Joining old pattern files...");
        if (!s_.JoinPatternFiles(oldWorking_, joined.c_str(), false, false)) {
            s_.Log(LOG_ERROR, "Fail to join the old pattern files.");
            s_.StoreCode(ERR_GENERIC);
            return false;
        }
        return true;
    }

    bool ApplyPatch() {
        s_.Log(LOG_INFO, "Start applying patch file...");
        if (!adapter_.applyDiffFile(diffFile_, s_.tempFolder())) {
            s_.StoreCode(adapter_.errorCode() == ERR_SUCCESS ? ERR_GENERIC : adapter_.errorCode());
            s_.Log(LOG_ERROR, "Fail to use RtPatch to apply data with error (%d)", s_.resultCode());
            return false;
        }
        return true;
    }

    bool SplitNewFile() {
        s_.Log(LOG_INFO, "Splitting new pattern files...");
        const String joined = String(s_.tempFolder()) + kJoinedNewName;
        if (!s_.SplitJoinedFile(joined.c_str(), s_.tempFolder(), newWorking_)) {
            s_.Log(LOG_ERROR, "Fail to split new pattern files.");
            s_.StoreCodeUnlessSet(ERR_GENERIC);
            return false;
        }
        return true;
    }

    bool StageNewFiles() {
        s_.Log(LOG_INFO, "Preparing new pattern files...");
        for (int32_t i = 0; i < newWorking_.Count(); ++i) {
            const auto *working = static_cast<const NolChar *>(newWorking_.At(i));
            const String name = GetFileNamePart(working).substr(4);
            const String staging = String(dstFolder_) + StagingName(staged_.size());
            if (TextLength(dstFolder_) + name.size() > kMaxPathChars ||
                staging.size() > kMaxPathChars) {
                s_.Log(LOG_ERROR, "The destination folder name(%s) plus file name(%s) is too long.",
                       AnsiPath(dstFolder_).text(), AnsiPath(name.c_str()).text());
                s_.StoreCode(ERR_GENERIC);
                return false;
            }
            const String target = String(dstFolder_) + name;
            s_.Log(LOG_INFO, "File %d[%s]", i, AnsiPath(target.c_str()).text());
            staged_.push_back({staging, target});
            if (!s_.CryptPatternFile(working, staging.c_str(), true)) {
                s_.StoreCodeUnlessSet(ERR_GENERIC);
                s_.Log(LOG_ERROR, "Fail to encrypt new pattern file(%s) to (%s).",
                       AnsiPath(working).text(), AnsiPath(target.c_str()).text());
                return false;
            }
        }
        return true;
    }

    bool CommitStagedFiles() {
        while (!staged_.empty()) {
            const StagedFile &next = staged_.front();
            if (!platform::ReplaceFile(next.staging.c_str(), next.target.c_str())) {
                s_.Log(LOG_ERROR, "Can not move the new pattern file(%s) to (%s).",
                       AnsiPath(next.staging.c_str()).text(), AnsiPath(next.target.c_str()).text());
                s_.StoreCode(ERR_DISK_ACCESS);
                return false;
            }
            staged_.erase(staged_.begin());
        }
        return true;
    }

    void CleanUp() {
        s_.Log(LOG_INFO, "clean temporary files");
        for (const StagedFile &f : staged_) platform::DeleteFile(f.staging.c_str());
        DeleteAll(oldWorking_);
        DeleteAll(newWorking_);
        platform::DeleteFile((String(s_.tempFolder()) + kJoinedNewName).c_str());
    }

    static void DeleteAll(const DList &list) {
        for (int32_t i = 0; i < list.Count(); ++i) {
            platform::DeleteFile(static_cast<const NolChar *>(list.At(i)));
        }
    }

    PatternSession &s_;
    RtPatchAdapter adapter_;
    const NolChar *srcFolder_;
    const NolChar *diffFile_;
    const NolChar *dstFolder_;
    std::vector<String> names_;
    OwningDList oldWorking_;
    OwningDList newWorking_;
    std::vector<StagedFile> staged_;
};

bool PatternSession::ApplyDifference(const NolChar *srcFolder, const NolChar *diffFile,
                                     const NolChar *dstFolder) {
    ApplyRun run(*this, srcFolder, diffFile, dstFolder);
    return run.Run();
}

}  // namespace nol
