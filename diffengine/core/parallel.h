// Runs independent pieces of the encoder at the same time while the calling thread keeps
// reporting progress, so that the caller's progress function is only ever called from the
// thread that called Encode.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace nol::delta {

// Runs task(i, stop) for every i in [0, count), each on a thread of its own when one can be
// started, otherwise on the calling thread. `poll` runs on the calling thread about every
// 50 ms until all tasks are done; when it returns false, `stop` is set for the tasks to see
// and RunTasks returns false once they have finished. An exception from a task (such as
// std::bad_alloc) is rethrown here after every task has ended.
inline bool RunTasks(size_t count,
                     const std::function<void(size_t, const std::atomic<bool> &stop)> &task,
                     const std::function<bool()> &poll) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    size_t running = 0;
    std::exception_ptr failure;
    auto guarded = [&](size_t i) {
        try {
            task(i, stop);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count);
    std::vector<size_t> inline_;
    for (size_t i = 0; i < count; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
        }
        try {
            threads.emplace_back([&, i] {
                guarded(i);
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                finished.notify_one();
            });
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            inline_.push_back(i);
        }
    }
    for (size_t i : inline_) {
        if (!stop && poll && !poll()) stop = true;
        if (!stop) guarded(i);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running != 0) {
            finished.wait_for(lock, std::chrono::milliseconds(50));
            if (running == 0 || stop || !poll) continue;
            lock.unlock();
            if (!poll()) stop = true;
            lock.lock();
        }
    }
    for (std::thread &t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    return !stop && (!poll || poll());
}

}  // namespace nol::delta
