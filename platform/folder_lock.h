// What the folder locks of both platforms share (FolderLock is declared in platform.h; its
// opening and locking are platform/posix/folder_lock.cpp and platform/win32/folder_lock.cpp).
#pragma once

namespace nol::platform::folder_lock {

// A removal by the last holder races with an opening at most once per holder; more rounds of
// TryLock than this mean holders come and go without pause, which the caller's wait handles as a
// busy folder.
inline constexpr int kRounds = 8;

// Runs the hook of SetFolderLockHook, if one is set: between the opening of the lock file and
// its locking.
void RunHook();

}  // namespace nol::platform::folder_lock
