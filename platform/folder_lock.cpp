// The parts of FolderLock that do not depend on the platform: its test hook, its destructor and
// TryAcquire's reading of TryLock's answer.
#include "platform/folder_lock.h"

#include <atomic>

#include "platform/platform.h"

namespace nol::platform {
namespace {

std::atomic<void (*)()> g_lockHook{nullptr};

}  // namespace

void folder_lock::RunHook() {
    if (void (*hook)() = g_lockHook.load()) hook();
}

void SetFolderLockHook(void (*hook)()) {
    g_lockHook = hook;
}

FolderLock::~FolderLock() {
    Release();
}

bool FolderLock::TryAcquire(const NolChar *folder) {
    if (!Open(folder)) return false;
    switch (TryLock(LockMode::kExclusive)) {
        case LockStatus::kHeld:
            return true;
        case LockStatus::kBusy:
        case LockStatus::kInUse:
            SetLastError(kErrorLockViolation);
            return false;
        case LockStatus::kFailed:
            return false;
        default:
            SetLastError(kErrorAccessDenied);
            return false;
    }
}

}  // namespace nol::platform
