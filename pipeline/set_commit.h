// The all-or-nothing replacement of a set in its destination folder, and the recovery of a
// replacement that a kill or a power cut interrupted.
//
// Every new file is staged in the destination under a fresh reserved name and flushed to disk.
// A journal naming each target, its staged file and where the replaced file is kept is flushed
// before the first rename. Each target is then renamed aside and the staged file renamed over
// it; any failure undoes the renames in reverse order. After the last rename the kept files and
// the journal are removed. The next operation on a folder that still holds a journal finishes
// the commit (forward when every new file is there and complete, otherwise back).
#pragma once

#include <cstdint>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "util/text.h"

namespace nol {

class PatternSession;

// True for the names the commit reserves in a folder ("~nol_" in any ASCII case: journal,
// staged, kept and lock files). They are never files of a set and never new-set names.
bool IsReservedName(StringView name);

// The stored form of one replacement: names inside the folder, no separators.
struct CommitEntry {
    String staged;
    String target;
    String kept;  // empty when the target did not exist
    uint64_t size = 0;
    uint32_t crc = 0;  // CRC-32 of the staged file's bytes
};

// The journal's bytes for `entries`, and back. Parsing refuses anything malformed, a name
// that could leave the folder, and a staged or kept name outside the reserved ones.
std::string FormatJournal(const std::vector<CommitEntry> &entries);
bool ParseJournal(std::string_view text, std::vector<CommitEntry> *entries);

class SetCommit {
  public:
    // `folder` is the destination, a full path ending in '\'.
    SetCommit(PatternSession &session, const NolChar *folder);
    // Deletes the staged files of a commit that did not happen, unless an undo failed and a
    // later recovery needs them. Never allocates.
    ~SetCommit();
    SetCommit(const SetCommit &) = delete;
    SetCommit &operator=(const SetCommit &) = delete;

    // Encrypts `workingPath` into a fresh staged file for `target` (a full path in the folder
    // whose name part is `name`). False after one error line and a stored code.
    bool Stage(const NolChar *workingPath, const String &target, const String &name);

    // Replaces every target by its staged file, as a whole. False after one error line and
    // ERR_DISK_ACCESS, with the folder as it was (or, when even the undo failed, with the
    // journal left for the next operation to finish).
    bool Commit();

  private:
    bool WriteJournal();
    bool RenameAll();
    void UndoRenames();
    void FinishCleanly();
    String InFolder(const String &name) const;

    PatternSession &s_;
    String folder_;
    std::vector<CommitEntry> entries_;
    std::vector<String> stagedPaths_;  // formed up front, so the destructor need not allocate
    String journalPath_;
    size_t placed_ = 0;          // entries whose target was moved aside (if any) and replaced
    bool asidePending_ = false;  // entry placed_ has its old target moved aside already
    bool keepForRecovery_ = false;
};

// True when `folder` (a full path ending in '\') holds the journal of an unfinished commit, or
// when that cannot be told: a reader that finds one takes the folder exclusively to recover it.
bool HasUnfinishedCommit(const NolChar *folder);

// Finishes or undoes an unfinished commit in `folder` (a full path ending in '\') and removes
// leftovers of interrupted staging. `destination`: the folder is one this call commits into.
// True when the folder holds a whole set afterwards; false after one error line and
// ERR_DISK_ACCESS with nothing touched.
bool RecoverFolder(PatternSession &session, const NolChar *folder, bool destination);

}  // namespace nol
