/*
 * Runs blocking jobs on threads that are started on demand and reused until they have been idle
 * too long. run queues a job and either wakes an idle thread or starts one; serve is the loop each
 * thread executes. One mutex guards the queue, the counters and the thread handles. A thread that
 * retires cannot join itself, so it leaves its handle for a later run or the destructor.
 */
#include <morvane/engine/protocol/grpc/blocking_threads.hpp>

#include <algorithm>

#include "protocol/grpc/internal.hpp"

namespace morvane::engine::protocol::grpc {

BlockingThreads::BlockingThreads(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

BlockingThreads::~BlockingThreads() {
    std::list<std::thread> threads;
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Stops are called with the mutex held, so they must not call back into this object. One
        // may fire before its job starts, while it runs or just after it ends; queued jobs still
        // run afterwards.
        for (const auto& stop : running_stops_) stop();
        for (const Job& job : queued_) job.stop();
        threads = std::move(threads_);
        ended = std::move(ended_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) thread.join();
    for (std::thread& thread : ended) thread.join();
}

void BlockingThreads::run(std::function<void()> job, std::function<void()> stop) {
    std::unique_lock lock(mutex_);
    join_ended(lock);
    queued_.push_back({std::move(job), std::move(stop)});
    // Compares with the queue length, not zero, because a notified thread counts as idle until it
    // wakes. With one idle thread and two queued jobs, 1 < 2 starts another thread.
    if (idle_ < queued_.size()) {
        threads_.emplace_back([this] { serve(); });
    } else {
        wake_.notify_one();
    }
}

std::size_t BlockingThreads::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t BlockingThreads::idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void BlockingThreads::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queued_.empty()) {
            Job job = std::move(queued_.front());
            queued_.pop_front();
            // A list iterator stays valid while other threads add and remove their own stops, so
            // it can be erased after the job.
            const auto stop = running_stops_.insert(running_stops_.end(), std::move(job.stop));
            lock.unlock();
            // Runs unlocked so that other jobs can be queued and served meanwhile. An exception
            // leaving the job would end the process.
            job.work();
            job.work = nullptr;  // what the job captured goes before the thread counts as idle
            lock.lock();
            running_stops_.erase(stop);
            continue;
        }
        if (stopping_) return;
        ++idle_;
        const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queued_.empty(); });
        --idle_;
        if (!woken) break;
    }
    // Idle too long: hand this thread's handle to whoever comes next, to be joined.
    const auto self = std::find_if(threads_.begin(), threads_.end(),
                                   [](const std::thread& thread) { return thread.get_id() == std::this_thread::get_id(); });
    if (self != threads_.end()) {
        ended_.push_back(std::move(*self));
        threads_.erase(self);
    }
}

void BlockingThreads::join_ended(std::unique_lock<std::mutex>& lock) {
    if (ended_.empty()) return;
    std::vector<std::thread> ended = std::move(ended_);
    ended_.clear();
    // The handles are already in a local vector, so no other caller can join them, and the joins
    // do not hold up the pool.
    lock.unlock();
    for (std::thread& thread : ended) thread.join();
    lock.lock();
}

std::shared_ptr<BlockingThreads> shared_blocking_threads() {
    static std::mutex mutex;
    // Held weakly, so the pool ends with its last user and a later call creates a new one.
    static std::weak_ptr<BlockingThreads> shared;
    std::lock_guard lock(mutex);
    auto threads = shared.lock();
    if (!threads) {
        threads = std::make_shared<BlockingThreads>();
        shared = threads;
    }
    return threads;
}

}  // namespace morvane::engine::protocol::grpc
