#pragma once

#include <deque>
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

// An unbounded first-in-first-out queue between tasks: any number of senders, one receiver.
// Sending never waits; the receiver sees the end once every sender is gone and the queue is
// drained. Sending after the receiver is gone fails and drops the item.
template <class T>
class Unbounded {
    using Waiter = boost::asio::any_completion_handler<void(std::optional<T>)>;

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
            state_->items.push_back(std::move(item));
            return true;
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
        friend class Unbounded;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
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
                    if (!state->items.empty()) {
                        item = std::move(state->items.front());
                        state->items.pop_front();
                    }
                    lock.unlock();
                    complete(std::move(waiting), std::move(item));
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

    private:
        friend class Unbounded;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiving = false;
            state_->items.clear();
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace morvane::engine::protocol
