/*
 * Records at construction whether the process's file APIs use ANSI or OEM; after engine calls it
 * compares the current mode with that record and switches back only when they differ.
 */
#include "engine/code_page_guard.h"

#include "util/log.h"

namespace nol {

CodePageGuard::CodePageGuard(UserCallback callback, void *userData)
    : callback_(callback), userData_(userData), ansi_(platform::AreFileApisAnsi()) {
    LogMessage(callback_, userData_, LOG_INFO, "%s",
               ansi_ ? "Code page before calling RTPatch APIs: ANSI"
                     : "Code page before calling RTPatch APIs: OEM");
}

void CodePageGuard::check(const CodePageLines &lines) const {
    if (!putBack()) return;
    // ansi_ is the recorded mode, not the current one: when it is true, the engine left OEM
    // behind.
    LogMessage(callback_, userData_, LOG_INFO, "%s",
               ansi_ ? lines.oemLeftBehind : lines.ansiLeftBehind);
}

void CodePageGuard::restore() const {
    putBack();
}

bool CodePageGuard::putBack() const {
    const bool now = platform::AreFileApisAnsi();
    if (now == ansi_) return false;
    if (ansi_) {
        platform::SetFileApisToAnsi();
    } else {
        platform::SetFileApisToOem();
    }
    return true;
}

}  // namespace nol
