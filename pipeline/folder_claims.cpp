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

constexpr uint32_t kPollMilliseconds = 20;

String FoldedKey(const String &folder) {
    String key = FoldAscii(folder);
    for (auto &c : key) {
        if (c == NOL_TEXT('/')) c = NOL_TEXT('\\');
    }
    if (key.empty() || key.back() != NOL_TEXT('\\')) key.push_back(NOL_TEXT('\\'));
    return key;
}

}  // namespace

void FolderClaims::Add(const NolChar *folder, bool setFolder, bool destination) {
    if (folder == nullptr || folder[0] == 0) return;
    String key = FoldedKey(folder);
    for (Claim &claim : claims_) {
        if (claim.key == key) {
            claim.setFolder = claim.setFolder || setFolder;
            claim.destination = claim.destination || destination;
            return;
        }
    }
    String path = folder;
    if (!platform::IsPathSeparator(path.back())) path.push_back(NOL_TEXT('\\'));
    claims_.push_back({std::move(path), std::move(key), setFolder, destination, nullptr});
}

void FolderClaims::AddSet(const NolChar *system) {
    if (system == nullptr || system[0] == 0) return;
    if (IsExistingFolder(system)) {
        Add(system, true);
        return;
    }
    // A set of one file lies in a folder that a commit may be replacing files in.
    const PathParts parts = SplitPath(system);
    const String folder = parts.drive + parts.folder;
    if (!folder.empty()) Add(folder.c_str(), true);
}

bool FolderClaims::Lock(PatternSession &session, Claim &claim) const {
    claim.lock = std::make_unique<platform::FolderLock>();
    for (uint32_t waited = 0;; waited += kPollMilliseconds) {
        if (claim.lock->TryAcquire(claim.folder.c_str())) return true;
        // A folder that cannot be opened at all is not held by anyone: the operation's own
        // checks report it as they always did.
        if (platform::LastError() != platform::kErrorLockViolation) return true;
        if (waited >= waitMilliseconds_) break;
        platform::Sleep(kPollMilliseconds);
    }
    return session.Fail(
        ERR_DISK_ACCESS,
        "The folder(%s) is in use by another operation of the library; gave up after %d "
        "ms.",
        AnsiPath(claim.folder.c_str()).text(), static_cast<int32_t>(waitMilliseconds_));
}

bool FolderClaims::Acquire(PatternSession &session) {
    std::sort(claims_.begin(), claims_.end(),
              [](const Claim &a, const Claim &b) { return a.key < b.key; });
    for (Claim &claim : claims_) {
        if (!Lock(session, claim)) return false;
    }
    for (Claim &claim : claims_) {
        if (claim.setFolder && claim.lock->held() &&
            !RecoverFolder(session, claim.folder.c_str(), claim.destination)) {
            return false;
        }
    }
    return true;
}

}  // namespace nol
