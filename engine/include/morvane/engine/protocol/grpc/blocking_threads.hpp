#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::engine::protocol::grpc {

// Threads for the gRPC library's blocking calls. A job goes to an idle thread, or to a new one
// when none is idle, so a slow server never holds up another call; a thread idle for
// `idle_limit` ends. Destruction stops every job it still has and waits for its threads.
class BlockingThreads {
public:
    explicit BlockingThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    ~BlockingThreads();
    BlockingThreads(const BlockingThreads&) = delete;
    BlockingThreads& operator=(const BlockingThreads&) = delete;

    // Runs `job` on one of the threads; `stop` is called, from any thread, if the threads are
    // destroyed before the job has ended, and must make it end soon.
    void run(std::function<void()> job, std::function<void()> stop);

    // Threads started and not yet ended, and those of them waiting for a job.
    std::size_t threads() const;
    std::size_t idle() const;

private:
    struct Job {
        std::function<void()> work;
        std::function<void()> stop;
    };
    void serve();
    void join_ended(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queued_;
    std::list<std::function<void()>> running_stops_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::list<std::thread> threads_;
    std::vector<std::thread> ended_;  // joined by the next caller; a thread cannot join itself
};

}  // namespace morvane::engine::protocol::grpc
