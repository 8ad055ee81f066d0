#include "morvane/engine/async_lock.hpp"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

namespace asio = boost::asio;

namespace {

// Completes on the waiter's own executor, never inside the caller that released the lock.
void complete(const asio::any_io_executor& executor, asio::any_completion_handler<void(bool)> handler, bool granted) {
    asio::post(executor, [handler = std::move(handler), granted]() mutable { std::move(handler)(granted); });
}

}  // namespace

asio::awaitable<std::optional<AsyncLock::Guard>> AsyncLock::acquire() {
    auto self = shared_from_this();
    {
        // Uncontended, the lock is taken without suspending.
        std::lock_guard lock(mutex_);
        if (!held_) {
            held_ = true;
            co_return Guard(std::move(self));
        }
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Named: GCC 12 destroys a lambda temporary of a co_await expression twice, and this one holds
    // a reference to the lock.
    auto wait_turn = [self, executor](asio::any_completion_handler<void(bool)> handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(self->mutex_);
        if (!self->held_) {
            self->held_ = true;
            lock.unlock();
            complete(executor, std::move(handler), true);
            return;
        }
        const std::uint64_t id = ++self->next_id_;
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<AsyncLock>(self), id](asio::cancellation_type) {
                if (auto lock = weak.lock()) lock->abandon(id);
            });
        }
        self->waiters_.push_back({id, executor, std::move(handler)});
    };
    const bool granted =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(wait_turn, asio::use_awaitable);
    if (!granted) co_return std::nullopt;
    co_return Guard(std::move(self));
}

void AsyncLock::release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    Waiter next = std::move(waiters_.front());  // the lock passes on without being free
    waiters_.pop_front();
    lock.unlock();
    complete(next.executor, std::move(next.handler), true);
}

void AsyncLock::abandon(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // already granted
    Waiter abandoned = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    complete(abandoned.executor, std::move(abandoned.handler), false);
}

}  // namespace morvane::engine
