// Threads, SRW locks and condition variables (see platform/threads.h for why not std::thread).
#include "platform/threads.h"

#include <process.h>  // _beginthreadex: the C runtime's per-thread data is set up and freed

#include <bit>
#include <cerrno>
#include <exception>
#include <system_error>

#include "platform/win32/internal.h"

namespace nol::platform {
namespace {

// Both system types are one pointer wide, so a void * member can serve in place as the lock or
// condition variable; a wider type would have the system write past the member.
static_assert(sizeof(SRWLOCK) == sizeof(void *) && sizeof(CONDITION_VARIABLE) == sizeof(void *));

SRWLOCK *Lock(void *&state) {
    return reinterpret_cast<SRWLOCK *>(&state);
}

CONDITION_VARIABLE *Condition(void *&state) {
    return reinterpret_cast<CONDITION_VARIABLE *>(&state);
}

unsigned __stdcall RunTask(void *argument) {
    // Takes over the task that the Thread constructor passed as a raw pointer, and frees it when
    // the thread's function returns.
    const std::unique_ptr<std::function<void()>> task(
        static_cast<std::function<void()> *>(argument));
    try {
        (*task)();
    } catch (...) {
        std::terminate();  // as an exception leaving a std::thread's function does
    }
    return 0;
}

}  // namespace

size_t UsableProcessorCount() {
    DWORD_PTR process = 0, system = 0;
    // Counts the set bits of the affinity mask: 0b1011 gives 3. A failed call or a zero mask falls
    // through to the system's processor count.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<size_t>(std::popcount(static_cast<uint64_t>(process)));
    }
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

void Mutex::lock() noexcept {
    ::AcquireSRWLockExclusive(Lock(state_));
}

bool Mutex::try_lock() noexcept {
    return ::TryAcquireSRWLockExclusive(Lock(state_)) != 0;
}

void Mutex::unlock() noexcept {
    ::ReleaseSRWLockExclusive(Lock(state_));
}

void RecursiveMutex::lock() noexcept {
    const uint32_t self = ::GetCurrentThreadId();
    // Relaxed order is enough: only this thread ever stores its own identifier, so a match means
    // it already holds mutex_, and a stale value cannot match. Only the holder touches depth_.
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

bool RecursiveMutex::try_lock() noexcept {
    const uint32_t self = ::GetCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void RecursiveMutex::unlock() noexcept {
    // After two locks depth_ is 2: the first unlock leaves 1 and keeps the mutex, the second
    // reaches 0 and releases it.
    if (--depth_ != 0) return;
    // Cleared while mutex_ is still held; done later, it could wipe out the next holder's
    // identifier.
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

void ConditionVariable::notify_one() noexcept {
    ::WakeConditionVariable(Condition(state_));
}

void ConditionVariable::notify_all() noexcept {
    ::WakeAllConditionVariable(Condition(state_));
}

// The caller must hold the mutex exclusively; it is released during the sleep and held again on
// return. Wakes can be spurious.
void ConditionVariable::Wait(Mutex &mutex, uint32_t milliseconds) noexcept {
    // A timeout comes back as FALSE with ERROR_TIMEOUT: the caller checks its condition anyway.
    ::SleepConditionVariableSRW(Condition(state_), Lock(mutex.state_), milliseconds, 0);
}

Thread::Thread(std::unique_ptr<std::function<void()>> task) {
    const uintptr_t handle = _beginthreadex(nullptr, 0, RunTask, task.get(), 0, nullptr);
    if (handle == 0) {
        throw std::system_error(errno != 0 ? errno : EAGAIN, std::generic_category(),
                                "cannot start a thread");
    }
    // The new thread may already have run and deleted the task, so this only drops the pointer.
    // When the start fails, the throw above leaves the task to be freed here.
    task.release();  // the thread owns it now
    handle_ = reinterpret_cast<void *>(handle);
}

Thread &Thread::operator=(Thread &&other) noexcept {
    if (joinable()) std::terminate();
    handle_ = other.handle_;
    other.handle_ = nullptr;
    return *this;
}

Thread::~Thread() {
    if (joinable()) std::terminate();
}

void Thread::join() {
    if (handle_ == nullptr) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not joinable");
    }
    ::WaitForSingleObject(handle_, INFINITE);
    ::CloseHandle(handle_);
    // A second join then throws instead of waiting on a closed handle.
    handle_ = nullptr;
}

}  // namespace nol::platform
