// Threads, locks and condition variables for the library and the difference engine.
//
// On POSIX these are the standard ones. On Windows they are the system's own (a thread started
// with _beginthreadex, slim reader/writer locks, condition variables): the C++ runtime's
// std::thread and std::mutex sit there on a POSIX-thread emulation that, linked into a DLL, keeps
// a record (an event and a thread handle) for every thread that touched it and frees none of it
// when the DLL is unloaded, so a host that loads and frees the DLL around each update would lose
// handles on every cycle. These make nothing that outlives them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>  // std::unique_lock, std::lock_guard (templates only)
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace nol::platform {

// The processors this process may run on (its affinity), at least 1.
size_t UsableProcessorCount();

#if defined(_WIN32)

// A non-recursive lock (an SRW lock: one pointer, nothing to free). Meets the standard's
// Lockable requirements, for std::lock_guard and std::unique_lock.
class Mutex {
  public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

  private:
    friend class ConditionVariable;
    void *state_ = nullptr;  // SRWLOCK_INIT
};

// A lock its holder may take again (a callback that calls back in); the same promise.
class RecursiveMutex {
  public:
    constexpr RecursiveMutex() noexcept = default;
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;
    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

  private:
    Mutex mutex_;
    std::atomic<uint32_t> owner_{0};  // thread id, 0 when free
    uint32_t depth_ = 0;              // only the owner touches it
};

class ConditionVariable {
  public:
    constexpr ConditionVariable() noexcept = default;
    ConditionVariable(const ConditionVariable &) = delete;
    ConditionVariable &operator=(const ConditionVariable &) = delete;
    void notify_one() noexcept;
    void notify_all() noexcept;
    void wait(std::unique_lock<Mutex> &lock) noexcept { Wait(*lock.mutex(), kForever); }
    template <class Predicate>
    void wait(std::unique_lock<Mutex> &lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    // Wakes after `timeout` at the latest (spurious wake-ups are possible, as with the standard's).
    template <class Rep, class Period>
    void wait_for(std::unique_lock<Mutex> &lock,
                  const std::chrono::duration<Rep, Period> &timeout) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        Wait(*lock.mutex(), ms <= 0          ? 0u
                            : ms >= kForever ? kForever - 1
                                             : static_cast<uint32_t>(ms));
    }

  private:
    static constexpr uint32_t kForever = 0xFFFFFFFFu;  // INFINITE
    void Wait(Mutex &mutex, uint32_t milliseconds) noexcept;
    void *state_ = nullptr;  // CONDITION_VARIABLE_INIT
};

// A thread of execution, as std::thread: started by the constructor, joined before it is
// destroyed (a joinable Thread destroyed ends the process). The constructor throws
// std::system_error when no thread can be started, std::bad_alloc without memory; an exception
// leaving the function ends the process.
class Thread {
  public:
    Thread() noexcept = default;
    template <class Function>
    explicit Thread(Function &&function)
        : Thread(std::make_unique<std::function<void()>>(std::forward<Function>(function))) {}
    Thread(Thread &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Thread &operator=(Thread &&other) noexcept;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    ~Thread();

    bool joinable() const noexcept { return handle_ != nullptr; }
    void join();

  private:
    explicit Thread(std::unique_ptr<std::function<void()>> task);
    void *handle_ = nullptr;
};

#else

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
using ConditionVariable = std::condition_variable;
using Thread = std::thread;

#endif

}  // namespace nol::platform
