/*
 * Checks which thread each part of run_on uses by comparing thread ids. Two coroutines live on an
 * io_context that the test thread runs, and both hand their work to a thread pool. One covers work
 * with and without a value, the other work that throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <morvane/engine/run_on.hpp>

namespace asio = boost::asio;
using morvane::engine::run_on;

namespace {

struct Threads {
    std::thread::id work, work_without_value, after;
};

// The work runs on the pool, not on the thread the coroutine waits on, and the coroutine goes on
// at home with the work's value or its exception.
TEST(RunOn, TheWorkRunsOnThePoolAndTheCallerGoesOnAtHome) {
    asio::io_context home;
    // A single thread, so that one id stands for the whole pool.
    asio::thread_pool pool(1);
    const auto pool_thread = asio::post(pool, asio::use_future([] { return std::this_thread::get_id(); })).get();

    auto done = asio::co_spawn(
        home,
        [&]() -> asio::awaitable<Threads> {
            Threads seen;
            seen.work = co_await run_on(pool.get_executor(), [] { return std::this_thread::get_id(); });
            co_await run_on(pool.get_executor(), [&] { seen.work_without_value = std::this_thread::get_id(); });
            seen.after = std::this_thread::get_id();
            co_return seen;
        },
        asio::use_future);
    auto failed = asio::co_spawn(
        home,
        [&]() -> asio::awaitable<std::thread::id> {
            try {
                // The return type has to be spelled out, because a body that only throws would be
                // deduced as void.
                co_await run_on(pool.get_executor(), []() -> int { throw std::runtime_error("disk gone"); });
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "disk gone");
            }
            co_return std::this_thread::get_id();
        },
        asio::use_future);
    // The coroutines make progress only inside this call, which returns once both have finished.
    // Calling get on either future before it would block forever.
    home.run();

    const Threads seen = done.get();
    EXPECT_EQ(seen.work, pool_thread);
    EXPECT_EQ(seen.work_without_value, pool_thread);
    EXPECT_EQ(seen.after, std::this_thread::get_id());
    EXPECT_EQ(failed.get(), std::this_thread::get_id());
    pool.join();
}

}  // namespace
