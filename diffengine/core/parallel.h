// Runs independent pieces of the encoder at the same time while the calling thread keeps
// reporting progress, so that the caller's progress function is only ever called from the
// thread that called Encode.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/threads.h"

namespace nol::delta {

// Threads the encoder uses at most for one parallel step: the cores the process may run on
// (a host pinned to a few cores, or a container, gets no more threads than it has cores).
inline size_t WorkerCount() {
    return std::clamp<size_t>(platform::UsableProcessorCount(), 1, 16);
}

// Runs task(i, stop) for every i in [0, count) on up to `workers` threads of its own, each
// taking the next index when it is done with one; when no thread can be started the calling
// thread runs the tasks. `poll` runs on the calling thread about every 50 ms until all tasks
// are done; when it returns false, `stop` is set for the tasks to see and RunTasks returns
// false once they have finished. An exception from a task (such as std::bad_alloc) is rethrown
// here after every task has ended; tasks not yet started then do not start.
inline bool RunTasks(size_t count,
                     const std::function<void(size_t, const std::atomic<bool> &stop)> &task,
                     const std::function<bool()> &poll, size_t workers = SIZE_MAX) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> next{0};
    platform::Mutex mutex;
    platform::ConditionVariable finished;
    size_t running = 0;
    std::exception_ptr failure;
    auto work = [&] {
        for (size_t i; !stop && (i = next.fetch_add(1)) < count;) {
            try {
                task(i, stop);
            } catch (...) {
                std::lock_guard<platform::Mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
        }
    };
    workers = std::min(workers, count);
    std::vector<platform::Thread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        {
            std::lock_guard<platform::Mutex> lock(mutex);
            ++running;
        }
        try {
            threads.emplace_back([&] {
                work();
                std::lock_guard<platform::Mutex> lock(mutex);
                --running;
                finished.notify_one();
            });
        } catch (const std::system_error &) {
            std::lock_guard<platform::Mutex> lock(mutex);
            --running;
            break;
        }
    }
    if (threads.empty()) {
        // No thread at all: the caller works, polling between tasks.
        for (size_t i; !stop && (i = next.load()) < count;) {
            if (poll && !poll()) {
                stop = true;
                break;
            }
            next = i + 1;
            try {
                task(i, stop);
            } catch (...) {
                failure = std::current_exception();
                stop = true;
            }
        }
    }
    {
        std::unique_lock<platform::Mutex> lock(mutex);
        while (running != 0) {
            finished.wait_for(lock, std::chrono::milliseconds(50));
            if (running == 0 || stop || !poll) continue;
            lock.unlock();
            if (!poll()) stop = true;
            lock.lock();
        }
    }
    for (platform::Thread &t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    return !stop && (!poll || poll());
}

}  // namespace nol::delta
