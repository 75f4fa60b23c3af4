// The tool's work in a supervised worker process (POSIX): fork, the supervisor waits in
// sigwait() for the worker's end and for stop signals, and removes what the worker registered.
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/work_process.h"
#include "platform/work_state.h"

namespace nol::platform {
namespace {

using namespace work;

SharedState *g_shared = nullptr;  // null: no supervisor (unsupervised, or in the supervisor)
volatile sig_atomic_t g_requested = 0;

// Without a supervisor the worker handles Ctrl-C itself, from these.
std::atomic<uint32_t> g_localMode{kModeAbort};
char g_localNotice[kNoticeBytes] = {};

constexpr int kStopSignals[] = {SIGINT, SIGHUP, SIGTERM};

bool StartedIgnored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

StopSignal StopOf(int signal) {
    switch (signal) {
        case SIGINT:
            return StopSignal::kInterrupt;
        case SIGHUP:
            return StopSignal::kHangup;
        case SIGTERM:
            return StopSignal::kTerminate;
        default:
            return StopSignal::kNone;
    }
}

extern "C" void OnWorkerInterrupt(int) {
    if (g_shared != nullptr) {
        // The supervisor decides; a request only counts while the work takes one.
        if (g_shared->mode.load() == kModeRequest) g_requested = 1;
        return;
    }
    if (g_localMode.load() == kModeRequest && g_requested == 0) {
        g_requested = 1;
        WriteUnbuffered(StandardStream::kError, g_localNotice, std::strlen(g_localNotice));
        return;
    }
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
}

extern "C" void OnChildEvent(int) {}

void InstallWorkerInterrupt() {
    if (StartedIgnored(SIGINT)) return;
    struct sigaction action {};
    action.sa_handler = OnWorkerInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the library's file calls go on undisturbed
    sigaction(SIGINT, &action, nullptr);
}

// Waits for the worker `pid` in the supervisor; the stop signals and SIGCHLD are blocked.
SupervisedEnd Supervise(pid_t pid, const sigset_t &waited) {
    SupervisedEnd end;
    int interrupts = 0;
    bool requested = false;  // a Ctrl-C the worker took itself
    int waitStatus = 0;
    for (;;) {
        int signal = 0;
        if (sigwait(&waited, &signal) != 0) continue;
        if (signal == SIGCHLD) {
            const pid_t done = waitpid(pid, &waitStatus, WNOHANG);
            if (done == pid) break;
            continue;
        }
        const StopSignal stop = StopOf(signal);
        if (signal == SIGINT && !InterruptStops(*g_shared, ++interrupts)) {
            // The worker ends itself: show why nothing happens at once, and make sure the worker
            // knows (a signal sent to this process alone does not reach it).
            size_t length = 0;
            const char *notice = Notice(*g_shared, &length);
            WriteUnbuffered(StandardStream::kError, notice, length);
            kill(pid, SIGINT);
            requested = true;
            continue;
        }
        g_shared->mode.store(kModeStopping);
        if (end.signal == StopSignal::kNone) end.signal = stop;
        AwaitCreations(*g_shared, [] { usleep(1000); });
        kill(pid, SIGKILL);
    }
    RemoveRegistered(*g_shared);
    if (end.signal == StopSignal::kNone && WIFSIGNALED(waitStatus)) {
        end.signal = StopOf(WTERMSIG(waitStatus));
        if (end.signal == StopSignal::kNone) end.status = 128 + WTERMSIG(waitStatus);
    }
    // Work that a Ctrl-C made end itself (a cancelled build) ended by the Ctrl-C; work that
    // finished all the same (an apply that was committing) succeeded.
    const bool succeeded = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    if (end.signal == StopSignal::kNone && requested && !succeeded) {
        end.signal = StopSignal::kInterrupt;
    }
    if (end.signal != StopSignal::kNone) {
        end.status = StatusAfterSignal(end.signal);
    } else if (WIFEXITED(waitStatus)) {
        end.status = WEXITSTATUS(waitStatus);
    }
    return end;
}

}  // namespace

int StatusAfterSignal(StopSignal signal) {
    return 128 + static_cast<int>(signal);
}

SupervisedEnd RunSupervised() {
    SupervisedEnd worker;
    worker.inWorker = true;
    void *page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        InstallWorkerInterrupt();
        return worker;
    }
    auto *shared = new (page) SharedState;

    sigset_t waited, previousMask;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    for (const int signal : kStopSignals) {
        if (!StartedIgnored(signal)) sigaddset(&waited, signal);
    }
    sigprocmask(SIG_BLOCK, &waited, &previousMask);
    // SIGCHLD's default action discards it on some systems even while it is blocked.
    struct sigaction childEvent {
    }, previousChildEvent{};
    childEvent.sa_handler = OnChildEvent;
    sigemptyset(&childEvent.sa_mask);
    sigaction(SIGCHLD, &childEvent, &previousChildEvent);

    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
#if defined(__linux__)
        // A supervisor that is killed outright (SIGKILL) can clean nothing up; its worker must
        // not go on without it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != supervisor) _exit(StatusAfterSignal(StopSignal::kTerminate));
#endif
        sigaction(SIGCHLD, &previousChildEvent, nullptr);
        g_shared = shared;
        InstallWorkerInterrupt();
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        return worker;
    }
    if (pid < 0) {
        sigaction(SIGCHLD, &previousChildEvent, nullptr);
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        munmap(page, sizeof(SharedState));
        InstallWorkerInterrupt();
        return worker;
    }
    g_shared = shared;
    const SupervisedEnd end = Supervise(pid, waited);
    g_shared = nullptr;
    sigaction(SIGCHLD, &previousChildEvent, nullptr);
    munmap(page, sizeof(SharedState));
    // The stop signals stay blocked until EndBy() or exit: one arriving now changes nothing.
    return end;
}

void EndBy(StopSignal stop, int status) {
    std::fflush(nullptr);
    const int number = static_cast<int>(stop);
    if (stop != StopSignal::kNone) {
        signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        raise(number);  // pending while blocked; delivered by the unblock below
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
    }
    _exit(status);
}

int RegisterRemoval(const std::string &path) {
    return g_shared != nullptr ? Register(*g_shared, path) : -1;
}

void CancelRemoval(int handle) {
    if (g_shared != nullptr) Cancel(*g_shared, handle);
}

PathCreation::PathCreation() {
    if (g_shared == nullptr) return;
    if (!BeginCreating(*g_shared)) {
        for (;;) pause();  // the supervisor's SIGKILL is on its way
    }
    counted_ = true;
}

PathCreation::~PathCreation() {
    if (counted_) EndCreating(*g_shared);
}

void SetInterruptMode(InterruptMode mode, const std::string &notice) {
    const bool request = mode == InterruptMode::kRequest;
    if (g_shared == nullptr) {
        // The handler reads the notice only in request mode: switch away from it first.
        g_localMode.store(kModeAbort);
        CopyText(g_localNotice, kNoticeBytes, notice);
        g_localMode.store(request ? kModeRequest : kModeAbort);
        return;
    }
    if (!SetMode(*g_shared, request, notice)) {
        for (;;) pause();  // the supervisor's SIGKILL is on its way
    }
}

bool InterruptRequested() {
    return g_requested != 0;
}

}  // namespace nol::platform
