// The folders an operation works in, held against other processes for the whole call: a
// destination is committed by one writer at a time while nobody reads it, a set is read whole
// (old or new, never a mix) by any number of readers at once, and the fixed working names of a
// temporary folder belong to one operation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "util/text.h"

namespace nol {

class PatternSession;

// How long a claim waits for another process that holds a folder.
inline constexpr uint32_t kFolderWaitMilliseconds = 10000;

// What a call does with a folder it claims.
enum class FolderRole {
    kRead,         // reads a set in it: a shared lock; a journal found there is recovered (the
                   // lock is then exclusive for the rest of the call), nothing else is touched
    kDestination,  // commits a set into it: an exclusive lock, recovered as a destination
    kTemporary,    // makes working files in it: an exclusive lock, never recovered
};

class FolderClaims {
  public:
    explicit FolderClaims(uint32_t waitMilliseconds = kFolderWaitMilliseconds)
        : waitMilliseconds_(waitMilliseconds) {}

    // Adds a folder (a full path ending in '\'). One folder named twice, under any spelling, is
    // held once, in the strongest of its roles.
    void Add(const NolChar *folder, FolderRole role);
    // Adds the folder of a set given as one file or as a folder, to be read.
    void AddSet(const NolChar *system);

    // Locks every folder, in the order of their identities (the same for every process, so that
    // two claims never wait on each other), then recovers what needs it. A reader that finds an
    // unfinished commit lets every lock go and takes them again with that folder exclusive, so
    // that the upgrade keeps the one order too. False after one error line and ERR_DISK_ACCESS (a
    // folder held past the wait, a folder that cannot be locked) or the recovery's failure.
    bool Acquire(PatternSession &session);

  private:
    struct Claim {
        String folder;
        bool read = false;         // a set is read in it
        bool destination = false;  // a set is committed into it
        bool exclusive = false;
        bool unlocked = false;  // used without a lock: this process cannot open the lock file
        std::unique_ptr<platform::FolderLock> lock;  // null when the folder cannot be opened
    };
    void Merge();
    bool LockAll(PatternSession &session);
    bool Lock(PatternSession &session, Claim &claim) const;
    void UnlockAll();
    bool Recover(PatternSession &session);

    uint32_t waitMilliseconds_;
    std::vector<Claim> claims_;
};

}  // namespace nol
