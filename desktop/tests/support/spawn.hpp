#pragma once

#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace morvane::desktop::testing {

// Runs a task on `executor` and hands its value over, also for values with no default (a
// Result), which asio's own future token needs. A signal, when given, cancels the task.
template <class T, class Executor>
std::future<T> spawn(Executor executor, boost::asio::awaitable<T> task, boost::asio::cancellation_signal* cancel = nullptr) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto body = [promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
    };
    if (cancel)
        boost::asio::co_spawn(executor, std::move(body), boost::asio::bind_cancellation_slot(cancel->slot(), boost::asio::detached));
    else
        boost::asio::co_spawn(executor, std::move(body), boost::asio::detached);
    return future;
}

}  // namespace morvane::desktop::testing
