#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::engine::protocol {

// What a queue holds before its senders are asked to wait: a count of items and a sum of their
// weights. The default never asks.
struct QueueLimits {
    std::size_t items = SIZE_MAX;
    std::size_t weight = SIZE_MAX;
};

// A first-in-first-out queue between tasks: any number of senders, one receiver. Sending never
// waits and never drops for room; a sender that reads from a peer asks for room first
// (`when_room`, `room`), so a full queue holds the peer back through its transport. The receiver
// sees the end once every sender is gone and the queue is drained. Sending after the receiver
// is gone fails and drops the item.
template <class T>
class Queue {
    using Waiter = boost::asio::any_completion_handler<void(std::optional<T>)>;
    using Weigh = std::size_t (*)(const T&);

    struct Waiting {
        Waiter waiter;
        boost::asio::any_io_executor executor;
    };

    struct State {
        std::mutex mutex;
        std::deque<T> items;
        std::size_t senders = 1;
        bool receiving = true;
        std::optional<Waiting> waiter;
        QueueLimits limits;
        Weigh weigh = nullptr;
        std::size_t weight = 0;
        std::function<void()> on_room;  // one sender waiting for room

        bool has_room() const {
            return !receiving || (items.size() < limits.items && weight < limits.weight);
        }
        void push(T item) {
            if (weigh) weight += weigh(item);
            items.push_back(std::move(item));
        }
        T pop() {
            T item = std::move(items.front());
            items.pop_front();
            if (weigh) weight -= std::min(weight, weigh(item));
            return item;
        }
        // The waiting sender's call, when there is room now; run it without the lock.
        std::function<void()> take_room_call() {
            if (!on_room || !has_room()) return {};
            return std::exchange(on_room, {});
        }
    };

    // Hands a waiting receiver its item (or the end) on the receiver's own executor.
    static void complete(Waiting waiting, std::optional<T> item) {
        boost::asio::post(waiting.executor, [waiter = std::move(waiting.waiter), item = std::move(item)]() mutable {
            boost::asio::get_associated_cancellation_slot(waiter).clear();
            std::move(waiter)(std::move(item));
        });
    }
public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : state_(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { reset(); }

        // False when the receiver is gone (or this sender was let go); the item is dropped.
        bool send(T item) const {
            if (!state_) return false;
            std::unique_lock lock(state_->mutex);
            if (!state_->receiving) return false;
            if (state_->waiter) {
                Waiting waiter = std::move(*state_->waiter);
                state_->waiter.reset();
                lock.unlock();
                complete(std::move(waiter), std::move(item));
                return true;
            }
            state_->push(std::move(item));
            return true;
        }

        // Calls `go` once the queue has room, at once when it has some now or the receiver is
        // gone; one call waits at a time, a later one replaces it.
        void when_room(std::function<void()> go) const {
            if (!state_) return go();
            std::unique_lock lock(state_->mutex);
            if (state_->has_room()) {
                lock.unlock();
                return go();
            }
            state_->on_room = std::move(go);
        }

        // Completes once the queue has room (or the receiver is gone).
        boost::asio::awaitable<void> room() const {
            boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
            auto initiation = [this, executor](auto handler) {
                auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
                when_room([waiting, executor] {
                    boost::asio::post(executor, [waiting]() mutable { std::move(*waiting)(); });
                });
            };
            // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
            auto waited = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                std::move(initiation), boost::asio::use_awaitable);
            co_await std::move(waited);
        }

        // Whether the receiver still takes items.
        bool open() const {
            if (!state_) return false;
            std::lock_guard lock(state_->mutex);
            return state_->receiving;
        }

        void reset() {
            if (!state_) return;
            std::unique_lock lock(state_->mutex);
            std::optional<Waiting> waiter;
            if (--state_->senders == 0 && state_->waiter && state_->items.empty()) {
                waiter = std::move(state_->waiter);
                state_->waiter.reset();
            }
            lock.unlock();
            state_.reset();
            if (waiter) complete(std::move(*waiter), std::nullopt);
        }

    private:
        friend class Queue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // A handle on the queue that keeps neither end alive: for an owner that may throw away
    // what waits unread.
    class Backlog {
    public:
        Backlog() = default;
        // When the receiver has fallen behind (the queue is full), drops the unread items that
        // `unwanted` picks, and a waiting sender may go on. A receiver keeping up loses nothing.
        void discard_when_behind(bool (*unwanted)(const T&)) const {
            auto state = state_.lock();
            if (!state) return;
            std::unique_lock lock(state->mutex);
            if (state->has_room()) return;
            std::deque<T> kept;
            for (T& item : state->items) {
                if (!unwanted(item)) kept.push_back(std::move(item));
            }
            state->items.clear();
            state->weight = 0;
            for (T& item : kept) state->push(std::move(item));
            auto go = state->take_room_call();
            lock.unlock();
            if (go) go();
        }
        // As if the receiver had gone: everything unread is dropped and senders are not held back.
        void abandon() const {
            auto state = state_.lock();
            if (!state) return;
            std::unique_lock lock(state->mutex);
            state->receiving = false;
            state->items.clear();
            state->weight = 0;
            auto go = state->take_room_call();
            lock.unlock();
            if (go) go();
        }

    private:
        friend class Queue;
        explicit Backlog(const std::shared_ptr<State>& state) : state_(state) {}
        std::weak_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            release();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Receiver() { release(); }

        // The next item, or none at the end of the queue or when the wait is cancelled.
        boost::asio::awaitable<std::optional<T>> receive() {
            auto state = state_;
            boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
            auto initiation = [state, executor](auto handler) {
                Waiting waiting{Waiter(std::move(handler)), executor};
                std::unique_lock lock(state->mutex);
                if (!state->items.empty() || state->senders == 0) {
                    std::optional<T> item;
                    if (!state->items.empty()) item = state->pop();
                    auto go = state->take_room_call();
                    lock.unlock();
                    complete(std::move(waiting), std::move(item));
                    if (go) go();
                    return;
                }
                auto slot = boost::asio::get_associated_cancellation_slot(waiting.waiter);
                if (slot.is_connected()) {
                    slot.assign([state](boost::asio::cancellation_type) {
                        std::unique_lock inner(state->mutex);
                        if (!state->waiter) return;
                        Waiting cancelled = std::move(*state->waiter);
                        state->waiter.reset();
                        inner.unlock();
                        complete(std::move(cancelled), std::nullopt);
                    });
                }
                state->waiter = std::move(waiting);
            };
            // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
            auto item = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                             void(std::optional<T>)>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
            co_return item;
        }

        Backlog backlog() const { return Backlog(state_); }

    private:
        friend class Queue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (state_) backlog().abandon();
        }
        std::shared_ptr<State> state_;
    };

    // `weigh` gives an item's share of the weight limit.
    static std::pair<Sender, Receiver> make(QueueLimits limits = {}, Weigh weigh = nullptr) {
        auto state = std::make_shared<State>();
        state->limits = limits;
        state->weigh = weigh;
        return {Sender(state), Receiver(state)};
    }
};

template <class T>
using Unbounded = Queue<T>;

}  // namespace morvane::engine::protocol
