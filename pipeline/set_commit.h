// The all-or-nothing replacement of a set in its destination folder, and the recovery of a
// replacement that a kill or a power cut interrupted.
//
// Every new file is staged in the destination under a fresh reserved name and flushed to disk.
// A journal names each target, what it holds before the commit (absent, or a regular file of a
// given size and CRC-32), its staged successor (or none, for a file the new set drops) and the
// name the replaced file is kept under; it is flushed before the first rename. Each target is
// then renamed aside and its successor renamed over it. After the last rename the journal goes
// first, then the kept files. A failure, or a recovery that cannot go forward, first writes its
// decision to go back into the journal, so that an interrupted undo is always continued as an
// undo; staged files are renamed back, never deleted, until the journal is gone.
//
// Nothing is guessed: a target counts as moved in only when its size and CRC are the staged
// file's, as old only when they are the replaced file's; anything else stops the recovery with
// one line naming the file, and nothing is touched.
#pragma once

#include <cstdint>
#include <vector>

#include "nolpatch/nolpatch.h"
#include "pipeline/file_identity.h"
#include "util/text.h"

namespace nol {

class PatternSession;

// True for exactly the names the commit makes in a folder: "~nol_new_<16 hex>.tmp",
// "~nol_old_<16 hex>.tmp", "~nol_journal_<16 hex>.tmp", "~nol_journal" and "~nol_lock". Every
// other name is the host's.
bool IsReservedName(StringView name);

// One target of a commit; names are inside the folder, without separators.
struct CommitEntry {
    String target;
    String staged;       // empty: the target is dropped, not replaced
    String kept;         // empty when the target did not exist
    FileIdentity fresh;  // the staged file (present exactly when `staged` is not empty)
    FileIdentity old;    // the target before the commit (present exactly when `kept` is not empty)
    bool oldUnknown = false;  // a journal of the first format: the old file's size and CRC unknown
};

// Going forward may still be chosen (kCommit), or it was decided to go back (kUndo): the
// entries from `undoCount` on were never touched.
enum class CommitPhase { kCommit, kUndo };

struct Journal {
    CommitPhase phase = CommitPhase::kCommit;
    size_t undoCount = 0;
    std::vector<CommitEntry> entries;
};

// The journal's bytes, and back. Parsing refuses anything malformed, a name that could leave the
// folder, a staged or kept name that is not reserved, and a reserved target. It reads the
// journals of the first format too (without old identities), so that an update interrupted
// under an earlier library is still finished.
std::string FormatJournal(const Journal &journal);
bool ParseJournal(std::string_view text, Journal *journal);

class SetCommit {
  public:
    // `folder` is the destination, a full path ending in '\'.
    SetCommit(PatternSession &session, const NolChar *folder);
    // Deletes the staged files of a commit whose journal never reached the disk, or is gone
    // again. Never allocates.
    ~SetCommit();
    SetCommit(const SetCommit &) = delete;
    SetCommit &operator=(const SetCommit &) = delete;

    // Encrypts `workingPath` into a fresh staged file for `target` (a full path in the folder
    // whose name part is `name`). Only a regular file, or nothing, may be at `target`. False
    // after one error line and a stored code.
    bool Stage(const NolChar *workingPath, const String &target, const String &name);
    // Adds the old file `name` of the folder (at `target`, a regular file) to the files the
    // commit removes. False after one error line and ERR_DISK_ACCESS.
    bool Drop(const String &target, const String &name);

    // Replaces every target by its staged file and removes the dropped ones, as a whole. False
    // after one error line and ERR_DISK_ACCESS, with the folder as it was (or, when even the
    // undo failed, with the journal left for the next operation to finish).
    bool Commit();

  private:
    bool WriteJournal();
    bool RenameAll();
    bool CheckAside(const CommitEntry &e) const;
    void GoBack();
    void FinishCleanly();
    String InFolder(const String &name) const;

    PatternSession &s_;
    String folder_;
    Journal journal_;
    std::vector<String> stagedPaths_;  // formed up front, so the destructor need not allocate
    String journalPath_;
    size_t placed_ = 0;          // entries whose target was moved aside (if any) and replaced
    bool asidePending_ = false;  // entry placed_ has its old target moved aside already
    bool journalOnDisk_ = false;
};

// True when `folder` (a full path ending in '\') holds the journal of an unfinished commit, or
// when that cannot be told.
bool HasUnfinishedCommit(const NolChar *folder);

// Finishes or undoes an unfinished commit in `folder` (a full path ending in '\'). In a
// `destination` (a folder this call commits into) the leftovers of an interrupted staging are
// removed too, each with a warning line; a folder that is only read is never cleaned. True when
// the folder holds a whole set afterwards; false after one error line and ERR_DISK_ACCESS.
bool RecoverFolder(PatternSession &session, const NolChar *folder, bool destination);

}  // namespace nol
