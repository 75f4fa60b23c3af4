// Test-only power-cut model of the file operations of platform.h. While it runs, it keeps what
// each file operation in the watched folders changed since the last flush of the file
// (FlushFile) or of its folder (FlushFolder); at a cut point (the k-th file operation, as
// FailFileOperationsFrom counts them) every later operation fails as in a killed process, and
// RollBack then puts the watched folders back to what a disk may hold after the power came back:
// everything durable, plus any chosen subset of the changes that were not (real disks reorder
// what they have not been told to keep).
//
// The rules are the conservative POSIX ones (ext4 without its extra ordering):
// - a file's data written since its last FlushFile may be lost: the file reverts to its content
//   at that flush, or, never flushed, to empty; a change that is kept may also be kept in part
//   (a torn write: a prefix of it);
// - a name created, renamed or deleted in a folder is durable only after FlushFolder of that
//   folder; until then each such change may be undone, independently of the others (one that no
//   longer fits, such as a rename of a name whose creation was undone, is dropped);
// - a renamed file's content is durable or not apart from its name;
// - on Windows, where FlushFolder has nothing to do, a rename is durable when it returns
//   (MOVEFILE_WRITE_THROUGH), with the creation of the file it moves, and a creation or a
//   deletion never is.
// The model never touches anything outside the watched folders, and only the regular files in
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nolpatch/nolpatch.h"

namespace nol::platform::durability {

// ---- For tests -----------------------------------------------------------------------------

// Adds a folder (a full path, as the library is given it) to those the next Start watches.
void Watch(const NolChar *folder);

// The watched folders' present files and names count as durable; from now on the file
// operations in them are recorded, and the fault switch's count starts again (as by
// FailFileOperationAt(0)).
void Start();

// Start, with the k-th file operation from now the cut: it and every later one fail
// (FailFileOperationsFrom(k)), and the model takes the state of the files at that moment.
void StartWithCutAt(uint64_t k);

// The changes that were not durable at the cut (or now, when no cut came): names created,
// renamed or deleted since their folder's last flush, and files whose content changed since
// their last flush. Valid until RollBack or Stop.
size_t PendingChanges();

// Which of the pending changes survive the cut.
struct Survivors {
    enum class Kind {
        kNone,    // only what was durable
        kAll,     // everything, as a clean shutdown would keep it
        kMask,    // change i survives when bit i of `value` is set (i < 64)
        kRandom,  // a random subset, seeded by `value`; a surviving content may be torn
    };
    Kind kind = Kind::kNone;
    uint64_t value = 0;
};

// Ends the run: switches the fault switch off, stops recording and rewrites the watched folders
// as `survivors` says. Returns what it kept and dropped, one change a line ("kept:
// rename a -> b", "dropped: content of c"), for a test's failure message; `ok` (may be null) is
// false when the model could not follow an operation (a folder or a FIFO renamed, a name it
// never saw) or could not rewrite a file, and the text then says why.
std::string RollBack(const Survivors &survivors, bool *ok = nullptr);

// Ends the run without changing anything on disk. Forgets the watched folders.
void Stop();

// One file operation as the model saw it, in every folder (watched or not), for tests that ask
// which operation was the k-th.
struct Operation {
    enum class Kind {
        kCreate,
        kWrite,
        kFlushFile,
        kClose,
        kMove,
        kReplace,
        kDelete,
        kFlushFolder,
        kCopyAccess,
    };
    uint64_t index = 0;  // as FileOperationCount counts it
    Kind kind = Kind::kCreate;
    std::string path;  // UTF-8, '/' separators
    std::string to;    // kMove, kReplace and kCopyAccess
};

// The operations recorded since the last Start, kept after RollBack and Stop.
std::vector<Operation> Operations();

// ---- For the platform layer's file operations ----------------------------------------------
// Each is called after the operation succeeded (Deleting: just before a deletion or a
// replacing rename, so that the model can still read the file that goes). All do nothing, at
// the cost of one atomic load, while no model runs.

void Created(const NolChar *path, const void *stream);  // stream null for a mapped file
void Written(const void *stream);
void FileFlushed(const void *stream);
void Closed(const void *stream);
void Deleting(const NolChar *path);
void Deleted(const NolChar *path);
// `writeThrough`: the rename is on the disk when it returns, with the creation of the file it
// moves (MoveFileExW with MOVEFILE_WRITE_THROUGH); else it waits for its folder's flush.
void Moved(const NolChar *from, const NolChar *to, bool replacing, bool writeThrough = false);
// `flushes` false: the platform has nothing to flush there (Windows), and nothing becomes durable.
void FolderFlushed(const NolChar *folder, bool flushes = true);
void AccessCopied(const NolChar *from, const NolChar *to);  // recorded only: no content changes

// Called by the fault switch at the first operation it refuses after StartWithCutAt.
void CutReached();

}  // namespace nol::platform::durability
