#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace morvane::engine::testing {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
}

// Runs one operation on the pool and waits for it, at most `bound`: an operation that never
// answers fails the test instead of hanging it.
template <class T>
T run_bounded(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work,
              std::chrono::seconds bound = std::chrono::seconds(10)) {
    auto future = boost::asio::co_spawn(pool, as_optional(std::move(work)), boost::asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within " << bound.count() << " s";
        std::abort();
    }
    return std::move(*future.get());
}

}  // namespace morvane::engine::testing
