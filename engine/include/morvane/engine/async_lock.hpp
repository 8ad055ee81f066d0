#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane::engine {

// A mutual-exclusion lock for coroutines, held across waits: waiters are served in arrival
// order, and a waiter whose operation is cancelled leaves the queue without taking it.
class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
public:
    // Releases the lock when it goes, also when its holder is cancelled mid-work.
    class Guard {
    public:
        explicit Guard(std::shared_ptr<AsyncLock> lock) : lock_(std::move(lock)) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->release();
        }

    private:
        std::shared_ptr<AsyncLock> lock_;
    };

    // The lock once it is this caller's turn; none when the wait was cancelled.
    boost::asio::awaitable<std::optional<Guard>> acquire();

private:
    struct Waiter {
        std::uint64_t id;
        boost::asio::any_io_executor executor;  // the waiting coroutine's
        boost::asio::any_completion_handler<void(bool)> handler;
    };

    void release();
    void abandon(std::uint64_t id);

    std::mutex mutex_;  // held for queue operations only, never across a wait
    bool held_ = false;
    std::uint64_t next_id_ = 0;
    std::deque<Waiter> waiters_;
};

}  // namespace morvane::engine
