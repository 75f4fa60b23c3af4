// The apply pipeline: old set + difference file -> new encrypted set in the destination.
//
// The destination is replaced as a whole (SetCommit): every new file is first encrypted into a
// staged file beside its target, and only when all are staged and a journal is on disk are they
// renamed over their targets. A failure undoes what was done, and a kill is finished or undone
// by the next operation on the folder, so the destination (and, when it is the source folder
// too, the old set) is always one release or the other and the update can be retried.
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/rtpatch_adapter.h"
#include "pipeline/ansi_path.h"
#include "pipeline/pattern_session.h"
#include "pipeline/set_commit.h"
#include "platform/platform.h"
#include "util/dlist.h"
#include "util/log.h"
#include "util/paths.h"

namespace nol {
namespace {

bool HoldsAny(const NolChar *text, std::basic_string_view<NolChar> chars) {
    for (const NolChar *p = text; *p; ++p) {
        if (chars.find(*p) != chars.npos) return true;
    }
    return false;
}

}  // namespace

class ApplyRun {
  public:
    ApplyRun(PatternSession &session, const NolChar *srcFolder, const NolChar *diffFile,
             const NolChar *dstFolder, bool removeDropped)
        : s_(session),
          adapter_(session.callback(), session.userData(), session.libFolder()),
          srcFolder_(srcFolder),
          diffFile_(diffFile),
          dstFolder_(dstFolder),
          removeDropped_(removeDropped),
          joinedOld_(String(session.tempFolder()) + kJoinedOldName),
          joinedNew_(String(session.tempFolder()) + kJoinedNewName),
          commit_(session, dstFolder) {}

    ~ApplyRun() { CleanUp(); }

    bool Run() {
        s_.Log(LOG_INFO, "Preparing old pattern files...");
        if (!ListOldNames() || !DecryptOldFiles() || !JoinOldFiles() || !ApplyPatch() ||
            !SplitNewFile() || !CheckNewNames() || !StageNewFiles() || !DropOldFiles() ||
            !commit_.Commit()) {
            return false;
        }
        s_.StoreCode(ERR_SUCCESS);
        return true;
    }

  private:
    bool ListOldNames() {
        if (!adapter_.getFilenameFromDiffEntry(diffFile_, &names_) || names_.empty()) {
            return s_.Fail(AdapterFailureCode(adapter_),
                           "Can not get old filenames from incremental file(%s).",
                           AnsiPath(diffFile_).text());
        }
        return true;
    }

    bool DecryptOldFiles() {
        for (size_t i = 0; i < names_.size(); ++i) {
            const String &name = names_[i];
            if (name.empty()) {
                return s_.Fail(ERR_DIFF_NOT_VALID,
                               "source file name got from incremental file is NULL.");
            }
            const String source = String(srcFolder_) + name;
            if (source.size() > kMaxPathChars || HoldsAny(name.c_str(), NOL_TEXT("\\:")) ||
                HoldsAny(GetFileNamePart(source.c_str()).c_str(), NOL_TEXT(";,"))) {
                return s_.Fail(ERR_SOURCE_NOT_VALID, "source file name (%s) is invalid.",
                               AnsiPath(source.c_str()).text());
            }
            if (!s_.CheckWorkingPath(kOldWorkingPrefix, name.c_str())) return false;
            const String working = String(s_.tempFolder()) + kOldWorkingPrefix + name;
            if (!IsExistingFile(source.c_str())) {
                return s_.Fail(ERR_SOURCE_NOT_EXIST, "source file (%s) is not existing.",
                               AnsiPath(source.c_str()).text());
            }
            s_.Log(LOG_INFO, "File %d[%s][%s]", static_cast<int32_t>(i),
                   AnsiPath(source.c_str()).text(), AnsiPath(working.c_str()).text());
            if (!s_.CryptPatternFile(source.c_str(), working.c_str(), false)) {
                // The half-made working file is not in the list yet: remove it here.
                platform::DeleteFile(working.c_str());
                return s_.FailKeepingCode(
                    ERR_SOURCE_NOT_VALID, "Fail to decrypt old pattern file(%s) to (%s).",
                    AnsiPath(source.c_str()).text(), AnsiPath(working.c_str()).text());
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
        s_.Log(LOG_INFO, "Joining old pattern files...");
        if (!s_.JoinPatternFiles(oldWorking_, joinedOld_.c_str(), false, false)) {
            return s_.Fail(ERR_GENERIC, "Fail to join the old pattern files.");
        }
        return true;
    }

    bool ApplyPatch() {
        s_.Log(LOG_INFO, "Start applying patch file...");
        if (!adapter_.applyDiffFile(diffFile_, s_.tempFolder())) {
            // The line carries the stored code, not the engine's own number.
            const int32_t code = AdapterFailureCode(adapter_);
            return s_.Fail(code, "Fail to use RtPatch to apply data with error (%d)", code);
        }
        return true;
    }

    bool SplitNewFile() {
        s_.Log(LOG_INFO, "Splitting new pattern files...");
        if (!s_.SplitJoinedFile(joinedNew_.c_str(), s_.tempFolder(), newWorking_)) {
            return s_.FailKeepingCode(ERR_GENERIC, "Fail to split new pattern files.");
        }
        return true;
    }

    // A name from the difference file must name a file inside the destination, once, and none
    // of the names the commit reserves there; checked for all before anything is staged.
    bool CheckNewNames() {
        std::unordered_set<String> seen;
        for (int32_t i = 0; i < newWorking_.Count(); ++i) {
            String name =
                GetFileNamePart(static_cast<const NolChar *>(newWorking_.At(i))).substr(4);
            if (name.empty() || name == Widen(".") || name == Widen("..") || IsReservedName(name) ||
                !seen.insert(FoldAscii(name)).second) {
                return s_.Fail(ERR_GENERIC, "File name of file index(%d) is not valid.", i);
            }
        }
        return true;
    }

    bool StageNewFiles() {
        s_.Log(LOG_INFO, "Preparing new pattern files...");
        for (int32_t i = 0; i < newWorking_.Count(); ++i) {
            const auto *working = static_cast<const NolChar *>(newWorking_.At(i));
            const String name = GetFileNamePart(working).substr(4);
            if (TextLength(dstFolder_) + name.size() > kMaxPathChars) {
                return s_.Fail(ERR_GENERIC,
                               "The destination folder name(%s) plus file name(%s) is too long.",
                               AnsiPath(dstFolder_).text(), AnsiPath(name.c_str()).text());
            }
            const String target = String(dstFolder_) + name;
            s_.Log(LOG_INFO, "File %d[%s]", i, AnsiPath(target.c_str()).text());
            if (!commit_.Stage(working, target, name)) return false;
        }
        return true;
    }

    // The old set's files that the new set does not hold leave the destination in the commit.
    // A name that differs from a new one only in case is the same file where the file system
    // ignores case (the new name then finds it), and is left alone there.
    bool DropOldFiles() {
        if (!removeDropped_) return true;
        std::unordered_set<String> exact, folded;
        for (int32_t i = 0; i < newWorking_.Count(); ++i) {
            String name =
                GetFileNamePart(static_cast<const NolChar *>(newWorking_.At(i))).substr(4);
            folded.insert(FoldAscii(name));
            exact.insert(std::move(name));
        }
        std::unordered_set<String> dropped;
        for (const String &name : names_) {
            if (exact.count(name) != 0 || !dropped.insert(FoldAscii(name)).second) continue;
            if (folded.count(FoldAscii(name)) != 0 && SharesFileWithNewName(name)) continue;
            if (!commit_.Drop(String(dstFolder_) + name, name)) return false;
        }
        return true;
    }

    bool SharesFileWithNewName(const String &name) const {
        for (int32_t i = 0; i < newWorking_.Count(); ++i) {
            const String fresh =
                GetFileNamePart(static_cast<const NolChar *>(newWorking_.At(i))).substr(4);
            if (FoldAscii(fresh) == FoldAscii(name) &&
                platform::LookAtEntry((String(dstFolder_) + fresh).c_str()).kind !=
                    platform::EntryKind::kMissing) {
                return true;
            }
        }
        return false;
    }

    // Allocates nothing: it runs from the destructor, also while an exception unwinds. The joined
    // old file goes too: it is the whole old set in clear, and no later step reads it.
    void CleanUp() noexcept {
        s_.Log(LOG_INFO, "clean temporary files");
        DeleteAll(oldWorking_);
        DeleteAll(newWorking_);
        platform::DeleteFile(joinedOld_.c_str());
        platform::DeleteFile(joinedNew_.c_str());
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
    bool removeDropped_;
    std::vector<String> names_;
    OwningDList oldWorking_;
    OwningDList newWorking_;
    const String joinedOld_;
    const String joinedNew_;
    SetCommit commit_;  // destroyed first: its uncommitted staged files go before the line
};

bool PatternSession::ApplyDifference(const NolChar *srcFolder, const NolChar *diffFile,
                                     const NolChar *dstFolder, bool removeDropped) {
    ApplyRun run(*this, srcFolder, diffFile, dstFolder, removeDropped);
    return run.Run();
}

}  // namespace nol
