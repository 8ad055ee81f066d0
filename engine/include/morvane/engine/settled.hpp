#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace morvane::engine {

// The body of a task spawned with a cancellation slot bound to it. After the body, Asio's
// spawn waits once more, outside any handler, and a cancellation signalled by then would throw
// there and end the runtime thread. This runs the body, then stops the task from throwing at
// its waits; the body's own outcome, or its exception, is passed on unchanged.
template <class T>
boost::asio::awaitable<T> settled(boost::asio::awaitable<T> body) {
    std::exception_ptr failure;
    std::optional<T> value;
    try {
        value.emplace(co_await std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

inline boost::asio::awaitable<void> settled(boost::asio::awaitable<void> body) {
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace morvane::engine
