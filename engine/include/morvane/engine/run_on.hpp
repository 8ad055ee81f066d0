#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::engine {

// Runs `work` on `pool` (any executor: a pool, a strand), then goes on on the calling coroutine's own executor with its result,
// or its exception. `co_await post(pool, use_awaitable)` alone never leaves: its completion is
// dispatched to the coroutine's executor, so the work would still block the thread it waits on.
template <class Executor, class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on(Executor pool, Work work) {
    namespace asio = boost::asio;
    using Value = std::invoke_result_t<Work&>;
    const auto home = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
    std::optional<std::conditional_t<std::is_void_v<Value>, std::monostate, Value>> value;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<Value>) {
            work();
            value.emplace();
        } else {
            value.emplace(work());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Back home before the caller resumes: it goes on wherever this coroutine ends.
    co_await asio::post(home, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Value>) co_return std::move(*value);
}

}  // namespace morvane::engine
