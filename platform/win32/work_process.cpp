// The tool's work in a supervised worker process (Win32): the supervisor starts this executable
// again with the same command line and a shared page named in the environment, waits for it, and
// removes what it registered. Console control events reach both processes; the supervisor's
// handler decides whether the worker is terminated.
#include "platform/win32/internal.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/work_process.h"
#include "platform/work_state.h"

namespace nol::platform {
namespace {

using namespace work;

constexpr const wchar_t *kPageVariable = L"NOLPATCH_WORKER_PAGE";
constexpr DWORD kCleanUpWaitMs = 4000;  // Windows ends a closing console's processes at 5 s

SharedState *g_shared = nullptr;  // the worker's or the supervisor's view; null unsupervised
std::atomic<int> g_requested{0};
std::atomic<uint32_t> g_localMode{kModeAbort};
char g_localNotice[kNoticeBytes] = {};

// The supervisor's side, read by its control handler (which runs on a thread of its own).
HANDLE g_worker = nullptr;
HANDLE g_cleanedUp = nullptr;
std::atomic<int> g_interrupts{0};
std::atomic<int> g_stop{0};

void WriteNotice(const char *text, size_t length) {
    WriteUnbuffered(StandardStream::kError, text, length);
}

BOOL WINAPI OnWorkerEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (g_shared != nullptr) {
        // The supervisor decides; the worker never ends itself on a Ctrl-C.
        if (g_shared->mode.load() == kModeRequest) g_requested.store(1);
        return TRUE;
    }
    if (g_localMode.load() == kModeRequest && g_requested.exchange(1) == 0) {
        WriteNotice(g_localNotice, std::strlen(g_localNotice));
        return TRUE;
    }
    return FALSE;  // the default handler ends the process
}

void StopWorker(StopSignal stop) {
    g_shared->mode.store(kModeStopping);
    int none = 0;
    g_stop.compare_exchange_strong(none, static_cast<int>(stop));
    AwaitCreations(*g_shared, [] { ::Sleep(1); });
    ::TerminateProcess(g_worker, static_cast<UINT>(StatusAfterSignal(stop)));
}

BOOL WINAPI OnSupervisorEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (!InterruptStops(*g_shared, ++g_interrupts)) {
                size_t length = 0;
                const char *notice = Notice(*g_shared, &length);
                WriteNotice(notice, length);
                g_requested.store(1);
                return TRUE;  // the worker has the event too and takes the request
            }
            StopWorker(StopSignal::kInterrupt);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            StopWorker(event == CTRL_CLOSE_EVENT ? StopSignal::kHangup : StopSignal::kTerminate);
            // The process ends when this handler returns: not before the clean-up is done.
            ::WaitForSingleObject(g_cleanedUp, kCleanUpWaitMs);
            return TRUE;
        default:
            return FALSE;
    }
}

SupervisedEnd InThisProcess() {
    ::SetConsoleCtrlHandler(OnWorkerEvent, TRUE);
    SupervisedEnd worker;
    worker.inWorker = true;
    return worker;
}

// In a worker started by a supervisor: maps the page named in the environment.
bool AttachToSupervisor() {
    wchar_t value[32] = {};
    const DWORD length = ::GetEnvironmentVariableW(kPageVariable, value, 32);
    if (length == 0 || length >= 32) return false;
    ::SetEnvironmentVariableW(kPageVariable, nullptr);  // not handed on to anything it starts
    const auto mapping =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value, nullptr, 10)));
    void *view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedState));
    ::CloseHandle(mapping);
    if (view == nullptr) return false;
    g_shared = static_cast<SharedState *>(view);
    return true;
}

std::wstring ExecutableWide() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

int StatusAfterSignal(StopSignal signal) {
    return 128 + static_cast<int>(signal);
}

SupervisedEnd RunSupervised() {
    if (AttachToSupervisor()) return InThisProcess();

    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    win32::ScopedHandle mapping(::CreateFileMappingW(
        INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0, sizeof(SharedState), nullptr));
    if (!mapping.valid()) return InThisProcess();
    void *view = ::MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedState));
    if (view == nullptr) return InThisProcess();
    auto *shared = new (view) SharedState;

    const std::wstring executable = ExecutableWide();
    std::wstring commandLine = ::GetCommandLineW();  // CreateProcessW may write into its copy
    const std::wstring page = std::to_wstring(
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mapping.get())));
    ::SetEnvironmentVariableW(kPageVariable, page.c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::fflush(nullptr);
    // The worker starts suspended and joins a job that ends it when the supervisor's handle to
    // the job closes: a supervisor that is terminated outright can clean nothing up, and its
    // worker must not go on without it.
    const BOOL started =
        !executable.empty() &&
        ::CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                         CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
    ::SetEnvironmentVariableW(kPageVariable, nullptr);
    if (!started) {
        ::UnmapViewOfFile(view);
        return InThisProcess();
    }
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits) ||
            !::AssignProcessToJobObject(job, process.hProcess)) {
            ::CloseHandle(job);  // the worker then runs outside it
        }
        // Otherwise the handle stays open, on purpose, as long as the supervisor lives.
    }
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    g_shared = shared;
    g_worker = process.hProcess;
    g_cleanedUp = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnSupervisorEvent, TRUE);

    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    RemoveRegistered(*shared);
    if (g_cleanedUp != nullptr) ::SetEvent(g_cleanedUp);

    SupervisedEnd end;
    end.signal = static_cast<StopSignal>(g_stop.load());
    // Work that a Ctrl-C made end itself (a cancelled build) ended by the Ctrl-C; work that
    // finished all the same (an apply that was committing) succeeded.
    if (end.signal == StopSignal::kNone && g_requested.load() != 0 && exitCode != 0) {
        end.signal = StopSignal::kInterrupt;
    }
    end.status = end.signal != StopSignal::kNone ? StatusAfterSignal(end.signal)
                                                 : static_cast<int>(exitCode);
    return end;
}

void EndBy(StopSignal, int status) {
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(status));
}

int RegisterRemoval(const std::string &path) {
    return g_shared != nullptr && g_worker == nullptr ? Register(*g_shared, path) : -1;
}

void CancelRemoval(int handle) {
    if (g_shared != nullptr && g_worker == nullptr) Cancel(*g_shared, handle);
}

PathCreation::PathCreation() {
    if (g_shared == nullptr || g_worker != nullptr) return;
    if (!BeginCreating(*g_shared)) {
        for (;;) ::Sleep(INFINITE);  // the supervisor is terminating this process
    }
    counted_ = true;
}

PathCreation::~PathCreation() {
    if (counted_) EndCreating(*g_shared);
}

void SetInterruptMode(InterruptMode mode, const std::string &notice) {
    const bool request = mode == InterruptMode::kRequest;
    if (g_shared == nullptr) {
        g_localMode.store(kModeAbort);
        CopyText(g_localNotice, kNoticeBytes, notice);
        g_localMode.store(request ? kModeRequest : kModeAbort);
        return;
    }
    if (!SetMode(*g_shared, request, notice)) {
        for (;;) ::Sleep(INFINITE);  // the supervisor is terminating this process
    }
}

bool InterruptRequested() {
    return g_requested.load() != 0;
}

}  // namespace nol::platform
