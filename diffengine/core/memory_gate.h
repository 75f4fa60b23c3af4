// Memory shared out among the encoder's tasks that run at the same time (the entropy stage's
// tries, of several candidates at once): a task waits until what it needs fits beside what the
// others hold, or until no other task holds any, so that one always runs. Tasks get the memory
// in the order they asked for it: the callers ask for the longest first, and a short one that
// happened to fit must not keep a long one waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/threads.h"

namespace nol::delta {

class MemoryGate {
  public:
    explicit MemoryGate(uint64_t capacity) : capacity_(capacity) {}
    MemoryGate(const MemoryGate &) = delete;
    MemoryGate &operator=(const MemoryGate &) = delete;

    // Waits for `bytes` for one task; false, without them, once `stop` is set.
    bool Take(uint64_t bytes, const std::atomic<bool> &stop) {
        std::unique_lock<platform::Mutex> lock(mutex_);
        const uint64_t ticket = nextTicket_++;
        waiting_.insert(ticket);
        while (*waiting_.begin() != ticket ||
               ((tasks_ != 0 || strict_) && inUse_ + bytes > capacity_)) {
            if (stop) {
                waiting_.erase(ticket);
                lock.unlock();
                changed_.notify_all();
                return false;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        waiting_.erase(ticket);
        inUse_ += bytes;
        ++tasks_;
        lock.unlock();
        changed_.notify_all();  // the next in line may fit as well
        return true;
    }

    // What a task took, given back.
    void Give(uint64_t bytes) {
        {
            std::lock_guard<platform::Mutex> lock(mutex_);
            inUse_ -= bytes;
            --tasks_;
        }
        changed_.notify_all();
    }

    // Memory held outside the tasks (data they share), at once, and given back.
    void Hold(uint64_t bytes) {
        std::lock_guard<platform::Mutex> lock(mutex_);
        inUse_ += bytes;
    }
    void Release(uint64_t bytes) {
        {
            std::lock_guard<platform::Mutex> lock(mutex_);
            inUse_ -= bytes;
        }
        changed_.notify_all();
    }

    // While strict, a task waits until it fits even when no other task runs: the memory is
    // borrowed from other work, which gives it back later (and the gate stops being strict).
    void SetStrict(bool strict) {
        {
            std::lock_guard<platform::Mutex> lock(mutex_);
            strict_ = strict;
        }
        changed_.notify_all();
    }

    // Tasks waiting for memory.
    size_t Waiting() {
        std::lock_guard<platform::Mutex> lock(mutex_);
        return waiting_.size();
    }

  private:
    platform::Mutex mutex_;
    platform::ConditionVariable changed_;
    const uint64_t capacity_;
    uint64_t inUse_ = 0;
    uint64_t tasks_ = 0;
    uint64_t nextTicket_ = 0;
    bool strict_ = false;
    std::set<uint64_t> waiting_;
};

}  // namespace nol::delta
