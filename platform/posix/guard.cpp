// The fault guard: C++ exceptions caught, hardware faults (signals) turned into a jump back out of
// the guarded call.
#include <cxxabi.h>
#include <setjmp.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "platform/posix/internal.h"

namespace nol::platform {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

struct GuardFrame {
    sigjmp_buf jump;
};

// The innermost guard of this thread, read by the signal handler: initial-exec so that the
// handler's access never allocates.
thread_local GuardFrame *t_guard __attribute__((tls_model("initial-exec"))) = nullptr;

// The handlers are process-wide: the first active guard installs them and the last one puts
// back what was there before.
struct FaultHandlerState {
    std::mutex mutex;
    int users = 0;
    struct sigaction previous[kFaultSignalCount] = {};
};
constinit FaultHandlerState g_faultHandlers;

// The handler that was in place for `signal` before the guard, for faults that are not ours.
void ForwardToPrevious(int signal, siginfo_t *info, void *context) {
    size_t index = 0;
    while (index < kFaultSignalCount && kFaultSignals[index] != signal) ++index;
    if (index == kFaultSignalCount) return;
    const struct sigaction previous = g_faultHandlers.previous[index];
    const bool sentByProcess = info == nullptr || info->si_code <= 0;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    if (previous.sa_handler == SIG_IGN && sentByProcess) return;
    // Default action: a hardware fault returns to the faulting instruction, which faults again
    // and ends the process as it would have without the guard; a sent signal is raised again.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (sentByProcess) raise(signal);
}

void OnFault(int signal, siginfo_t *info, void *context) {
    if (GuardFrame *frame = t_guard) siglongjmp(frame->jump, 1);
    ForwardToPrevious(signal, info, context);
}

class FaultHandlers {
  public:
    FaultHandlers() {
        std::lock_guard<std::mutex> lock(g_faultHandlers.mutex);
        if (g_faultHandlers.users++ != 0) return;
        struct sigaction action = {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kFaultSignalCount; ++i) {
            sigaction(kFaultSignals[i], &action, &g_faultHandlers.previous[i]);
        }
    }
    ~FaultHandlers() {
        std::lock_guard<std::mutex> lock(g_faultHandlers.mutex);
        if (--g_faultHandlers.users != 0) return;
        for (size_t i = 0; i < kFaultSignalCount; ++i) {
            sigaction(kFaultSignals[i], &g_faultHandlers.previous[i], nullptr);
        }
    }
    FaultHandlers(const FaultHandlers &) = delete;
    FaultHandlers &operator=(const FaultHandlers &) = delete;
};

// A stack overflow leaves no room for the handler on the thread's own stack, so it runs on an
// alternate one. A thread that already has one (an outer guard, the host, a sanitizer) keeps it;
// otherwise this thread's own is put in place for the duration of the call.
class AlternateStack {
  public:
    AlternateStack() {
        stack_t current = {};
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
        thread_local std::unique_ptr<char[]> memory;
        const size_t size = Size();
        if (!memory) memory.reset(new (std::nothrow) char[size]);
        if (!memory) return;
        stack_t stack = {};
        stack.ss_sp = memory.get();
        stack.ss_size = size;
        installed_ = sigaltstack(&stack, nullptr) == 0;
    }
    ~AlternateStack() {
        if (!installed_) return;
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    AlternateStack(const AlternateStack &) = delete;
    AlternateStack &operator=(const AlternateStack &) = delete;

  private:
    static size_t Size() { return std::max<size_t>(64 * 1024, SIGSTKSZ); }
    bool installed_ = false;
};

// Makes the frame the thread's innermost guard and puts the outer one back on every way out.
class GuardScope {
  public:
    GuardScope() : outer_(t_guard) {}
    ~GuardScope() { t_guard = outer_; }
    GuardScope(const GuardScope &) = delete;
    GuardScope &operator=(const GuardScope &) = delete;

    GuardFrame frame;

  private:
    GuardFrame *const outer_;
};

// Thread cancellation and exit unwind with an exception of the C library that has no C++ object
// behind it: the reference bound to it is null, which the null check would refuse.
__attribute__((noinline, no_sanitize("null"))) bool RunCatchingExceptions(void (*fn)(void *),
                                                                          void *context) {
    try {
        fn(context);
        return true;
    } catch (abi::__forced_unwind &) {
        throw;  // thread cancellation must finish unwinding
    } catch (...) {
        return false;
    }
}

}  // namespace

bool GuardedCall(void (*fn)(void *context), void *context) {
    if (fn == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    AlternateStack stack;
    FaultHandlers handlers;
    GuardScope scope;
    // A fault jumps back here with the signal mask of this moment; the frames it leaves are
    // abandoned, not unwound.
    if (sigsetjmp(scope.frame.jump, 1) != 0) return false;
    t_guard = &scope.frame;
    return RunCatchingExceptions(fn, context);
}

}  // namespace nol::platform
