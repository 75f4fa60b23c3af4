// The one place where the exported functions turn an exception into a result code, so that no
// exception ever reaches the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "nolpatch/nolpatch.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "util/log.h"
#include "util/wide_to_ansi.h"

namespace nol {

// Called inside a catch block: writes the one error line for the exception being handled and
// gives its result code. An allocation failure is ERR_OUT_OF_MEMORY, any other failure (a text
// conversion included) ERR_GENERIC.
inline int32_t ReportCaughtException(UserCallback callback, void *userData) noexcept {
    try {
        throw;
    } catch (const ConversionError &error) {
        LogMessage(callback, userData, LOG_ERROR, "Text conversion failed with error (%d).",
                   error.hresult());
        return error.outOfMemory() ? ERR_OUT_OF_MEMORY : ERR_GENERIC;
    } catch (const std::bad_alloc &) {
        LogMessage(callback, userData, LOG_ERROR, "Memory allocation failed.");
        return ERR_OUT_OF_MEMORY;
    } catch (...) {
        LogMessage(callback, userData, LOG_ERROR, "Unexpected internal failure.");
        return ERR_GENERIC;
    }
}

// Runs `body` (returning a result code) and maps anything it throws to its code, with its error
// line followed by the result message, as every failed operation ends.
template <class Body>
int32_t RunAtBoundary(UserCallback callback, void *userData, Body &&body) noexcept {
    int32_t code = ERR_GENERIC;
    try {
        return body();
    } catch (...) {
        code = ReportCaughtException(callback, userData);
    }
    LogMessage(callback, userData, LOG_ERROR, "%s", ResultMessage(code));
    return code;
}

// Ends an operation whose pipeline failed: its stored code with that code's message as the
// last line. A pipeline that failed without storing a code still fails (ERR_GENERIC), never
// reports success.
inline int32_t CloseFailedOperation(int32_t storedCode, UserCallback callback, void *userData) {
    const int32_t code = storedCode == ERR_SUCCESS ? ERR_GENERIC : storedCode;
    LogMessage(callback, userData, LOG_ERROR, "%s", ResultMessage(code));
    return code;
}

// The process-wide state behind the pattern operations (cipher subkeys, digest buffer, progress
// slots, entry-name buffer, last percentage) is shared, so apply, build and hash run one at a
// time in a process. Hosts may call from several threads; they simply wait here.
// The lock and its holder are constants of the module's image (a static made on first use, or a
// thread-local flag, would leave runtime objects behind when a host unloads the DLL).
inline constinit platform::Mutex g_patternOperationLock;
inline std::atomic<uint32_t> g_patternOperationHolder{0};  // thread id, 0 when free

// Holds the operation lock for one pattern operation. A host callback that calls a pattern
// operation on the thread that already holds the lock would wait for itself for ever (and would
// run over the shared state of the operation it interrupts), so such a nested call takes nothing
// and is refused; calls from other threads wait as before.
class PatternOperationGuard {
  public:
    PatternOperationGuard()
        : nested_(g_patternOperationHolder.load(std::memory_order_relaxed) ==
                  platform::CurrentThreadId()) {
        if (nested_) return;
        g_patternOperationLock.lock();
        g_patternOperationHolder.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    }
    ~PatternOperationGuard() {
        if (nested_) return;
        g_patternOperationHolder.store(0, std::memory_order_relaxed);
        g_patternOperationLock.unlock();
    }
    PatternOperationGuard(const PatternOperationGuard &) = delete;
    PatternOperationGuard &operator=(const PatternOperationGuard &) = delete;

    bool nested() const { return nested_; }

  private:
    bool nested_;
};

// Runs one pattern operation (apply, build, hash) under the operation lock and at the boundary.
// A nested call on the same thread fails at once with ERR_GENERIC: its one error line, then the
// result message, as every failed operation ends.
template <class Body>
int32_t RunPatternOperation(UserCallback callback, void *userData, Body &&body) noexcept {
    const PatternOperationGuard guard;
    if (guard.nested()) {
        LogMessage(callback, userData, LOG_ERROR,
                   "Nested call: an operation of the library is already running on this thread.");
        LogMessage(callback, userData, LOG_ERROR, "%s", ResultMessage(ERR_GENERIC));
        return ERR_GENERIC;
    }
    return RunAtBoundary(callback, userData, std::forward<Body>(body));
}

}  // namespace nol
