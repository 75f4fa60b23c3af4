// The build pipeline: two pattern sets -> one difference file.
#include "engine/rtpatch_adapter.h"
#include "pipeline/ansi_path.h"
#include "pipeline/entry_name.h"
#include "pipeline/joined_file.h"
#include "pipeline/pattern_session.h"
#include "platform/platform.h"
#include "util/dlist.h"
#include "util/log.h"
#include "util/paths.h"

namespace nol {
namespace {

// One side of the build: its working files and the last working path formed on it. The path is
// kept whole in the member, so the clean-up deletes it without forming anything.
struct Side {
    // Goes in front of each file name in the temporary folder, so that an old and a new pattern
    // file of the same name do not land on one working path.
    const NolChar *prefix;
    OwningDList working;
    // While decrypting, the path of the file being written; after JoinSide, the path of the side's
    // joined file, which CompareJoinedFiles hands to the engine.
    String lastPath;
};

}  // namespace

// State of one build, meant for a single Run: the entry names and the progress sum only grow. The
// session, both lists and the difference file's path are borrowed from the caller and must outlive
// the object.
class BuildRun {
  public:
    BuildRun(PatternSession &session, DList &oldList, DList &newList, const NolChar *diffFile)
        : s_(session),
          adapter_(session.callback(), session.userData(), session.libFolder()),
          oldList_(oldList),
          newList_(newList),
          diffFile_(diffFile) {}

    // The clean-up runs on every way out once a working file may exist, also when an allocation
    // throws on the way to the host's boundary.
    ~BuildRun() {
        if (cleanUpDue_) CleanUp();
    }
    // A copy would delete the working files of the first object when it is destroyed.
    BuildRun(const BuildRun &) = delete;
    BuildRun &operator=(const BuildRun &) = delete;

    bool Run() {
        // Reorders the caller's own list. The entry name and the joined old file are both made
        // from this order, and ApplyRun later joins the old files in the order of the names it
        // gets back from the difference file, so the sort has to come before MakeEntryName.
        oldList_.Sort(&ComparePathsNoCase);
        // The entry-name checks come before any working file exists: no clean-up after them.
        if (!MakeEntryName(oldList_, &oldEntryName_, ERR_SOURCE_NOT_VALID) ||
            !MakeEntryName(newList_, &newEntryName_, ERR_DEST_NOT_VALID)) {
            return false;
        }
        // Set before the first decryption rather than after it, so that a file left by a failure
        // halfway through is removed too.
        cleanUpDue_ = true;
        return BuildFromEntryNames();
    }

  private:
    // Joins the file name parts of the list with ';', so a.x and b.x give "a.x;b.x". An empty list
    // leaves the name empty and passes. The new side's name is only checked here; the engine is
    // given the old one.
    bool MakeEntryName(const DList &list, String *entryName, int32_t failCode) {
        for (int32_t i = 0; i < list.Count(); ++i) {
            const String name = GetFileNamePart(static_cast<const NolChar *>(list.At(i)));
            const bool last = i + 1 == list.Count();
            // Checked before appending, with one character more for the ';' that follows each name
            // but the last, so the text never grows beyond kMaxPathChars.
            if (entryName->size() + name.size() + (last ? 0 : 1) > kMaxPathChars) {
                const AnsiPath soFar(entryName->c_str()), nameText(name.c_str());
                return last ? s_.Fail(failCode, "The entry name[%s%s] is too long.", soFar.text(),
                                      nameText.text())
                            : s_.Fail(failCode, "The entry name[%s%s%s] is too long.", soFar.text(),
                                      nameText.text(), ";");
            }
            *entryName += name;
            if (!last) *entryName += NOL_TEXT(';');
        }
        for (NolChar c : *entryName) {
            if (!IsEntryNameCharacter(c)) {
                return s_.Fail(failCode, "The entry name[%s] is not valid.",
                               AnsiPath(entryName->c_str()).text());
            }
        }
        return true;
    }

    bool BuildFromEntryNames() {
        // Decrypting both sides takes the progress from 0 to about 50. With one old and two new
        // files the step is 16.67, and the first two reports are 16 and 33, as the fraction is cut
        // off.
        step_ = static_cast<float>(50.0 / (oldList_.Count() + newList_.Count()));
        sum_ = 0.0f;
        s_.Log(LOG_INFO, "%s", "Preparing old pattern files...");
        if (!DecryptSide(oldList_, old_, ERR_SOURCE_NOT_VALID,
                         "Fail to decrypt old pattern file(%s) to (%s).",
                         "Can not add filename [%s] to old file list.") ||
            !JoinSide(old_, kJoinedOldName, "Joining old pattern files...", false,
                      "Fail to join the old pattern files.")) {
            return false;
        }
        s_.Log(LOG_INFO, "%s", "Preparing new pattern files...");
        if (!DecryptSide(newList_, new_, ERR_DEST_NOT_VALID,
                         "Fail to decrypt new pattern file(%s) to (%s).",
                         "Can not add filename [%s] to new file list.") ||
            !JoinSide(new_, kJoinedNewName, "Joining new pattern files...", true,
                      "Fail to join the new pattern files.")) {
            return false;
        }
        return CompareJoinedFiles();
    }

    bool DecryptSide(const DList &list, Side &side, int32_t decryptFailCode,
                     const char *decryptFailFormat, const char *pushFailFormat) {
        for (int32_t i = 0; i < list.Count(); ++i) {
            const auto *source = static_cast<const NolChar *>(list.At(i));
            const String name = GetFileNamePart(source);
            if (!s_.CheckWorkingPath(side.prefix, name.c_str())) return false;
            // Stored before the file is written: a file whose decryption or listing fails is in no
            // list, and CleanUp finds it only through this path.
            side.lastPath = String(s_.tempFolder()) + side.prefix + name;
            const AnsiPath sourceText(source), workingText(side.lastPath.c_str());
            s_.Log(LOG_INFO, "File %d[%s][%s]", i, sourceText.text(), workingText.text());
            if (!s_.CryptPatternFile(source, side.lastPath.c_str(), false)) {
                // A code that CryptPatternFile has stored, such as ERR_OUT_OF_MEMORY, is kept;
                // decryptFailCode serves the failures for which it stored none.
                return s_.FailKeepingCode(decryptFailCode, decryptFailFormat, sourceText.text(),
                                          workingText.text());
            }
            if (!s_.AppendWorkingPath(side.working, side.lastPath.c_str(), pushFailFormat))
                return false;
            sum_ += step_;
            const int32_t percent = static_cast<int32_t>(sum_);
            // Only an answer of 1 cancels. The question comes after each file, the last one
            // included, and the files made so far are left to CleanUp.
            if (ReportProgress(s_.callback(), s_.userData(), percent) == 1) {
                return s_.Fail(ERR_USER_CANCEL, "User canceled in progress at %d percentage.",
                               percent);
            }
        }
        return true;
    }

    bool JoinSide(Side &side, const NolChar *joinedName, const char *startLine, bool sortList,
                  const char *failLine) {
        if (!s_.CheckJoinedPath(joinedName)) return false;
        // Overwriting the path loses nothing, because DecryptSide has put every decrypted file of
        // this side in the working list by now.
        side.lastPath = String(s_.tempFolder()) + joinedName;
        s_.Log(LOG_INFO, "%s", startLine);
        if (!s_.JoinPatternFiles(side.working, side.lastPath.c_str(), sortList, false)) {
            return s_.Fail(ERR_GENERIC, "%s", failLine);
        }
        return true;
    }

    bool CompareJoinedFiles() {
        s_.Log(LOG_INFO, "%s", "Start building patch file...");
        // These pointers reach into the lastPath strings, which must stay unchanged until
        // buildDiffFile returns.
        const NolChar *oldPaths[] = {old_.lastPath.c_str()};
        const NolChar *newPaths[] = {new_.lastPath.c_str()};
        // The engine counts on the memory the decryption and the join have freed.
        platform::ReturnFreedMemory();
        if (!adapter_.buildDiffFile(1, oldPaths, 1, newPaths, diffFile_, s_.compareOptionA(),
                                    s_.compareOptionB(), oldEntryName_.c_str())) {
            const int32_t code = AdapterFailureCode(adapter_);
            return s_.Fail(code, "Fail to use RtPatch to build data with error (%d)", code);
        }
        s_.Log(LOG_INFO, "%s", "Finish building patch file.");
        // Success is stored only here, after the last step that can fail.
        s_.StoreCode(ERR_SUCCESS);
        return true;
    }

    // Allocates nothing, so it cannot throw out of the destructor: the line is formatted into
    // LogMessage's fixed buffers and every deletion takes a path that already exists.
    void CleanUp() noexcept {
        s_.Log(LOG_INFO, "%s", "clean temporary files");
        for (Side *side : {&old_, &new_}) {
            for (int32_t i = 0; i < side->working.Count(); ++i) {
                platform::DeleteFile(static_cast<const NolChar *>(side->working.At(i)));
            }
        }
        for (Side *side : {&old_, &new_}) {
            // If the build stopped before the join, this may name a file the loop above has
            // already deleted; the second attempt is harmless, as no result is looked at.
            if (!side->lastPath.empty()) platform::DeleteFile(side->lastPath.c_str());
        }
    }

    PatternSession &s_;
    RtPatchAdapter adapter_;
    DList &oldList_;
    DList &newList_;
    const NolChar *diffFile_;
    String oldEntryName_;
    String newEntryName_;
    Side old_{kOldWorkingPrefix, {}, {}};
    Side new_{kNewWorkingPrefix, {}, {}};
    float step_ = 0.0f;
    float sum_ = 0.0f;
    // False until the entry names have passed, so a build refused for its names touches nothing in
    // the temporary folder.
    bool cleanUpDue_ = false;
};

// The working files go when `run` leaves scope, after the result is known, on success as on
// failure. The difference file is not among them.
bool PatternSession::BuildDifference(DList &oldList, DList &newList, const NolChar *diffFile) {
    BuildRun run(*this, oldList, newList, diffFile);
    return run.Run();
}

}  // namespace nol
