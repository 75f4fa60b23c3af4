/*
 * Replaces the set in a destination folder with a given list of encrypted files, in one commit.
 * The names are checked first, then each file is decrypted into the temporary folder and encrypted
 * again under a fresh name in the destination. Files the list does not name are then recorded as
 * drops, and only the final commit renames anything. The folded names gathered by the check decide
 * what is dropped, so the steps must keep their order.
 */
#include "pipeline/install_pipeline.h"

#include <unordered_set>
#include <vector>

#include "pipeline/ansi_path.h"
#include "pipeline/pattern_session.h"
#include "pipeline/set_commit.h"
#include "platform/platform.h"
#include "util/dlist.h"
#include "util/paths.h"

namespace nol {
namespace {

class InstallRun {
  public:
    InstallRun(PatternSession &session, const DList &files, const NolChar *dstFolder)
        : s_(session), files_(files), dstFolder_(dstFolder), commit_(session, dstFolder) {}
    // Runs on early returns and exceptions too. The members go afterwards, and the destructor of
    // commit_ deletes the staged files unless a journal on disk still names them.
    ~InstallRun() { CleanUp(); }
    InstallRun(const InstallRun &) = delete;
    InstallRun &operator=(const InstallRun &) = delete;

    bool Run() {
        s_.Log(LOG_INFO, "Preparing new pattern files...");
        if (!CheckNames() || !StageFiles() || !DropOthers() || !commit_.Commit()) return false;
        s_.StoreCode(ERR_SUCCESS);
        return true;
    }

  private:
    bool CheckNames() {
        for (int32_t i = 0; i < files_.Count(); ++i) {
            String name = GetFileNamePart(static_cast<const NolChar *>(files_.At(i)));
            // Names are compared with ASCII case folded, so A.ptn and a.ptn in one list count as
            // duplicates and the second is refused.
            if (name.empty() || IsReservedName(name) || !names_.insert(FoldAscii(name)).second) {
                return s_.Fail(ERR_SOURCE_NOT_VALID, "File name of file index(%d) is not valid.",
                               i);
            }
            // The limit is 259 characters: a folder of 250 leaves room for a name of 9.
            if (TextLength(dstFolder_) + name.size() > kMaxPathChars) {
                return s_.Fail(ERR_GENERIC,
                               "The destination folder name(%s) plus file name(%s) is too long.",
                               AnsiPath(dstFolder_).text(), AnsiPath(name.c_str()).text());
            }
        }
        return true;
    }

    // Each file is decrypted (which checks it) and encrypted again into its staged file, as an
    // apply stages the files it made.
    bool StageFiles() {
        for (int32_t i = 0; i < files_.Count(); ++i) {
            const auto *source = static_cast<const NolChar *>(files_.At(i));
            const String name = GetFileNamePart(source);
            if (!s_.CheckWorkingPath(kNewWorkingPrefix, name.c_str())) return false;
            String working = String(s_.tempFolder()) + kNewWorkingPrefix + name;
            s_.Log(LOG_INFO, "File %d[%s][%s]", i, AnsiPath(source).text(),
                   AnsiPath(working.c_str()).text());
            // Recorded before the file is written, so that CleanUp also removes one left by a
            // failed decryption.
            working_.push_back(working);
            if (!s_.CryptPatternFile(source, working.c_str(), false)) {
                // ERR_SOURCE_NOT_VALID is stored only if CryptPatternFile left no code of its own,
                // as for a file that does not convert.
                return s_.FailKeepingCode(
                    ERR_SOURCE_NOT_VALID, "Fail to decrypt pattern file(%s) to (%s).",
                    AnsiPath(source).text(), AnsiPath(working.c_str()).text());
            }
            if (!commit_.Stage(working.c_str(), String(dstFolder_) + name, name)) return false;
            platform::DeleteFile(working.c_str());  // its content is staged: no copy lingers
        }
        return true;
    }

    // What the destination holds beside the release's files leaves it in the same commit: the
    // set becomes exactly the release. Only regular files are set files; the library's own names
    // are left to the commit.
    bool DropOthers() {
        platform::DirectoryEnumeration listing;
        platform::DirectoryEntry entry;
        const String pattern = String(dstFolder_) + NOL_TEXT('*');
        std::vector<String> dropped;
        if (listing.Open(pattern.c_str(), &entry)) {
            do {
                const String &name = entry.name;
                // StageFiles has already put its fresh-named files in this folder, so the listing
                // can show them; the reserved-name test keeps them from being dropped.
                if (name == Widen(".") || name == Widen("..") || IsReservedName(name) ||
                    (entry.attributes &
                     (platform::kAttributeDirectory | platform::kAttributeDevice)) != 0 ||
                    names_.count(FoldAscii(name)) != 0) {
                    continue;
                }
                dropped.push_back(name);
            } while (listing.Next(&entry));
        }
        listing.Close();
        for (const String &name : dropped) {
            // Drop only measures the file and adds a journal entry; the file keeps its name until
            // Commit.
            if (!commit_.Drop(String(dstFolder_) + name, name)) return false;
        }
        return true;
    }

    void CleanUp() noexcept {
        for (const String &path : working_) platform::DeleteFile(path.c_str());
    }

    PatternSession &s_;
    const DList &files_;
    const NolChar *dstFolder_;
    // Folded names of the release, filled by CheckNames and read by DropOthers.
    std::unordered_set<String> names_;
    std::vector<String> working_;
    SetCommit commit_;
};

}  // namespace

bool InstallPatternSet(PatternSession &session, const DList &files, const NolChar *dstFolder) {
    InstallRun run(session, files, dstFolder);
    return run.Run();
}

}  // namespace nol
