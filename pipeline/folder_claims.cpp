// FolderClaims: see folder_claims.h.
#include "pipeline/folder_claims.h"

#include <algorithm>

#include "pipeline/ansi_path.h"
#include "pipeline/pattern_session.h"
#include "pipeline/set_commit.h"
#include "util/log.h"
#include "util/paths.h"

namespace nol {
namespace {

// The pause between two attempts at a lock that somebody else holds, and the step in which Lock
// counts its waiting time.
constexpr uint32_t kPollMilliseconds = 20;

}  // namespace

// Records a claim without opening or locking anything; a null or empty path adds none. A role
// other than kRead asks for an exclusive lock.
void FolderClaims::Add(const NolChar *folder, FolderRole role) {
    if (folder == nullptr || folder[0] == 0) return;
    String path = folder;
    // The closing separator lets Lock append the lock file's name directly: "C:\set" is kept as
    // "C:\set\".
    if (!platform::IsPathSeparator(path.back())) path.push_back(NOL_TEXT('\\'));
    Claim claim;
    claim.folder = std::move(path);
    claim.read = role == FolderRole::kRead;
    claim.destination = role == FolderRole::kDestination;
    claim.exclusive = role != FolderRole::kRead;
    claims_.push_back(std::move(claim));
}

// Claims the folder a pattern set is read from. For "D:\sets\a.x", a file, that is "D:\sets\"; a
// bare file name has no folder part and adds no claim.
void FolderClaims::AddSet(const NolChar *system) {
    if (system == nullptr || system[0] == 0) return;
    if (IsExistingFolder(system)) {
        Add(system, FolderRole::kRead);
        return;
    }
    // A set of one file lies in a folder that a commit may be replacing files in.
    const PathParts parts = SplitPath(system);
    const String folder = parts.drive + parts.folder;
    if (!folder.empty()) Add(folder.c_str(), FolderRole::kRead);
}

// Opens every folder, drops the ones that cannot be opened (the operation's own checks report
// them as they always did), and keeps one claim per identity, in the identities' order.
void FolderClaims::Merge() {
    std::vector<Claim> opened;
    for (Claim &claim : claims_) {
        claim.lock = std::make_unique<platform::FolderLock>();
        if (!claim.lock->Open(claim.folder.c_str())) continue;
        // Compares identities, not paths, since one folder can be named in several ways. Two
        // claims on it would make the operation wait for its own lock.
        auto same = std::find_if(opened.begin(), opened.end(), [&](const Claim &other) {
            return other.lock->identity() == claim.lock->identity();
        });
        if (same == opened.end()) {
            opened.push_back(std::move(claim));
            continue;
        }
        // The merged claim takes the stronger need of both: a folder that is source and
        // destination at once is read, destination and exclusive.
        same->read = same->read || claim.read;
        same->destination = same->destination || claim.destination;
        same->exclusive = same->exclusive || claim.exclusive;
    }
    // Every operation locks in this same order, so two that share several folders do not each hold
    // one while waiting for the other's.
    std::sort(opened.begin(), opened.end(), [](const Claim &a, const Claim &b) {
        return a.lock->identity() < b.lock->identity();
    });
    claims_ = std::move(opened);
}

// True means the operation may go on, not that the lock is held: where no lock could be taken but
// none is required, `unlocked` is set instead.
bool FolderClaims::Lock(PatternSession &session, Claim &claim) const {
    const platform::LockMode mode =
        claim.exclusive ? platform::LockMode::kExclusive : platform::LockMode::kShared;
    platform::LockStatus status = platform::LockStatus::kFailed;
    for (uint32_t waited = 0;; waited += kPollMilliseconds) {
        status = claim.lock->TryLock(mode);
        if (status == platform::LockStatus::kHeld) return true;
        const bool held =
            status == platform::LockStatus::kBusy || status == platform::LockStatus::kInUse;
        // Only a lock held by others is worth waiting for. The count adds up pauses, not measured
        // time: a limit of 50 gives attempts at 0, 20, 40 and 60, and a limit of 0 gives one.
        if (!held || waited >= waitMilliseconds_) break;
        platform::Sleep(kPollMilliseconds);
    }
    // Read before the strings below are built, as later system calls could replace it.
    const uint32_t error = platform::LastError();
    const String lockFile = claim.folder + platform::kLockFileName;
    const AnsiPath folder(claim.folder.c_str());
    switch (status) {
        case platform::LockStatus::kCannotCreate:
            // A writer on a full disk is refused: a reader that came after it would find no room
            // for the lock file either and read without one.
            if (claim.exclusive && error == platform::kErrorDiskFull) {
                return session.Fail(ERR_DISK_ACCESS,
                                    "The folder(%s) can not be locked: there is no room for its "
                                    "lock file(%s).",
                                    folder.text(), AnsiPath(lockFile.c_str()).text());
            }
            // Nobody can hold it who cannot write the folder: a reader reads it as it is, a
            // writer's own checks report that it cannot write there.
            claim.unlocked = true;
            return true;
        case platform::LockStatus::kNotOpenable:
            if (!claim.exclusive) {
                claim.unlocked = true;
                return true;
            }
            return session.Fail(ERR_DISK_ACCESS,
                                "The folder(%s) can not be locked: this process may not open its "
                                "lock file(%s); remove that file or run as its owner.",
                                folder.text(), AnsiPath(lockFile.c_str()).text());
        case platform::LockStatus::kNotAFile:
            return session.Fail(ERR_DISK_ACCESS,
                                "The folder(%s) can not be locked: its lock file(%s) is not a "
                                "regular file; remove it.",
                                folder.text(), AnsiPath(lockFile.c_str()).text());
        case platform::LockStatus::kBusy:
            return session.Fail(ERR_DISK_ACCESS,
                                "The folder(%s) is in use by another operation of the library; "
                                "gave up after %d ms.",
                                folder.text(), static_cast<int32_t>(waitMilliseconds_));
        case platform::LockStatus::kInUse:
            return session.Fail(ERR_DISK_ACCESS,
                                "The folder(%s) is in use by another program, which holds its "
                                "lock file(%s) open; gave up after %d ms.",
                                folder.text(), AnsiPath(lockFile.c_str()).text(),
                                static_cast<int32_t>(waitMilliseconds_));
        default:
            return session.Fail(ERR_DISK_ACCESS, "The folder(%s) can not be locked (error %u).",
                                folder.text(), error);
    }
}

// Resets `unlocked` because Acquire may call this again for another round. A failure leaves the
// claims before it locked.
bool FolderClaims::LockAll(PatternSession &session) {
    for (Claim &claim : claims_) {
        claim.unlocked = false;
        if (!Lock(session, claim)) return false;
    }
    return true;
}

void FolderClaims::UnlockAll() {
    for (Claim &claim : claims_) claim.lock->Unlock();
}

// Runs with the locks in place. A folder that could not be locked must not be repaired, so one
// that is only read is refused if a commit was left unfinished there, as its files may be from two
// releases. A destination is passed over here and left to the writer's own checks.
bool FolderClaims::Recover(PatternSession &session) {
    for (Claim &claim : claims_) {
        const AnsiPath folder(claim.folder.c_str());
        if (claim.unlocked) {
            if (claim.read && !claim.destination && HasUnfinishedCommit(claim.folder.c_str())) {
                return session.Fail(ERR_DISK_ACCESS,
                                    "The folder(%s) holds an unfinished update, which this "
                                    "process can not finish: it can not lock the folder.",
                                    folder.text());
            }
            continue;
        }
        if (claim.destination || claim.read) {
            if (!RecoverFolder(session, claim.folder.c_str(), claim.destination)) return false;
        }
    }
    return true;
}

// Call it after every Add and AddSet, since Merge replaces the claim list just once, at the start.
bool FolderClaims::Acquire(PatternSession &session) {
    Merge();
    // Each round makes at least one more claim exclusive, so the rounds end.
    for (;;) {
        if (!LockAll(session)) return false;
        bool upgraded = false;
        for (Claim &claim : claims_) {
            // Finishing or undoing a commit changes the folder, which a shared lock does not
            // allow. A claim without a lock cannot be upgraded and is left to Recover.
            if (!claim.exclusive && !claim.unlocked && HasUnfinishedCommit(claim.folder.c_str())) {
                claim.exclusive = true;
                upgraded = true;
            }
        }
        if (!upgraded) break;
        // All locks are given up before the next round. Two readers that each kept a shared lock
        // while asking for an exclusive one would block each other, and starting again keeps the
        // locking order. With three shared claims there are at most four rounds.
        UnlockAll();
    }
    return Recover(session);
}

}  // namespace nol
