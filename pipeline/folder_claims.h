// The folders an operation works in, held against other processes for the whole call: a
// destination is committed by one writer at a time, a set is read whole (old or new, never a
// mix), and the fixed working names of a temporary folder belong to one operation at a time.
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

class FolderClaims {
  public:
    explicit FolderClaims(uint32_t waitMilliseconds = kFolderWaitMilliseconds)
        : waitMilliseconds_(waitMilliseconds) {}

    // Adds a folder (a full path ending in '\'); a set folder is also recovered from an
    // interrupted commit once it is held, and a destination cleaned of an interrupted staging's
    // leftovers. A folder named twice is held once.
    void Add(const NolChar *folder, bool setFolder, bool destination = false);
    // Adds the folder of a set given as one file or as a folder.
    void AddSet(const NolChar *system);

    // Locks every folder, in one order for every process so that two claims never wait on each
    // other, then recovers the set folders. False after one error line and ERR_DISK_ACCESS (a
    // folder held past the wait) or the recovery's failure.
    bool Acquire(PatternSession &session);

  private:
    struct Claim {
        String folder;
        String key;  // the folder compared without ASCII case, as Windows names it
        bool setFolder = false;
        bool destination = false;
        std::unique_ptr<platform::FolderLock> lock;
    };
    bool Lock(PatternSession &session, Claim &claim) const;

    uint32_t waitMilliseconds_;
    std::vector<Claim> claims_;
};

}  // namespace nol
