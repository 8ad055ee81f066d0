#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "commands/request/body_store.hpp"
#include "commands/request/registry.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::request {
namespace {

namespace asio = boost::asio;

// An operation that ends on its own after `ms`, unless dropped first.
asio::awaitable<schema::Result<int>> after(int ms, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

// The outcome of a send once it has one.
using Outcome = std::shared_ptr<std::optional<schema::Result<int>>>;

struct RegistryTest : ::testing::Test {
    asio::io_context io;
    SendRegistry sends;

    Outcome start(std::optional<std::string> id, int ms) {
        auto outcome = std::make_shared<std::optional<schema::Result<int>>>();
        asio::co_spawn(io, [this, id, ms, outcome]() -> asio::awaitable<void> {
            auto operation = after(ms, ms);
            outcome->emplace(co_await registered<int>(sends, id, std::move(operation)));
        }, asio::detached);
        io.poll();  // runs up to the first wait: the send is registered
        return outcome;
    }
    void run() {
        io.restart();
        io.run();
    }
};

TEST_F(RegistryTest, CancelFiresOnlyARegisteredSendAndOnlyOnce) {
    EXPECT_FALSE(sends.cancel("tab"));
    auto send = start("tab", 10000);
    EXPECT_FALSE(sends.cancel("TAB")) << "ids are compared exactly";
    EXPECT_TRUE(sends.cancel("tab"));
    EXPECT_FALSE(sends.cancel("tab"));
    run();
    ASSERT_TRUE(*send);
    ASSERT_FALSE(**send);
    EXPECT_EQ((*send)->error().message, "cancelled");
}

TEST_F(RegistryTest, AFinishedSendLeavesNothingToCancel) {
    auto send = start("tab", 1);
    run();
    EXPECT_EQ((*send)->value(), 1);
    EXPECT_FALSE(sends.cancel("tab"));
}

TEST_F(RegistryTest, ASecondSendUnderOneIdClosesTheFirstAndKeepsItsOwnSignal) {
    auto first = start("tab", 10000);
    auto second = start("tab", 10000);
    // The first ends "cancelled" as its signal closes; its finish must not take the second's entry.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->error().message, "cancelled");
    EXPECT_TRUE(sends.cancel("tab")) << "the second send is still reachable";
    run();
    EXPECT_EQ((*second)->error().message, "cancelled");
}

TEST_F(RegistryTest, WithoutAnIdNothingIsRegistered) {
    auto send = start(std::nullopt, 1);
    EXPECT_FALSE(sends.cancel(""));
    run();
    EXPECT_EQ((*send)->value(), 1);
}

// Many short waits in turn, each one reached by the cancel signal while it stands.
asio::awaitable<schema::Result<int>> many_steps(int steps) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < steps; ++i) {
        timer.expires_after(std::chrono::microseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return steps;
}

// Sends run on several runtime threads while another thread cancels them at whatever step
// each has reached: every cancelled send ends "cancelled", every other one with its value.
TEST(RegistryRace, ACancelThatReachesASendEndsItCancelledAndEveryOtherSendKeepsItsValue) {
    constexpr int sends_count = 200;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    SendRegistry sends;
    std::vector<std::optional<schema::Result<int>>> outcomes(sends_count);
    std::atomic<int> ended = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
    for (int i = 0; i < sends_count; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            const std::optional<std::string> id = "tab" + std::to_string(i);
            auto operation = many_steps(1 + i % 40);
            outcomes[i] = co_await registered<int>(sends, id, std::move(operation));
            ++ended;
        }, asio::detached);
    }
    std::vector<bool> fired(sends_count, false);
    for (int i = 0; i < sends_count; i += 2) {
        fired[i] = sends.cancel("tab" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 30));
    }
    while (ended < sends_count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    work.reset();
    for (auto& worker : workers) worker.join();
    for (int i = 0; i < sends_count; ++i) {
        ASSERT_TRUE(outcomes[i]) << i;
        if (fired[i]) {
            ASSERT_FALSE(*outcomes[i]) << i;
            EXPECT_EQ(outcomes[i]->error().message, "cancelled") << i;
        } else if (i % 2 == 1) {
            ASSERT_TRUE(*outcomes[i]) << i;
            EXPECT_EQ(outcomes[i]->value(), 1 + i % 40);
        }
    }
}

// Cancels land from another thread at every moment of a send's life, the runtime running
// each task on any of its threads: a cancel that arrives as the operation ends must neither
// crash the runtime nor leave a send without an outcome.
TEST(RegistryRace, CancelsAtAnyMomentOnAManyThreadedRuntimeEndEverySendOnce) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    SendRegistry sends;
    constexpr int count = 3000;
    std::atomic<int> ended = 0, cancelled = 0;
    for (int i = 0; i < count; ++i) {
        const std::string id = "send-" + std::to_string(i);
        asio::co_spawn(io, [&, id, i]() -> asio::awaitable<void> {
            auto operation = after(i % 2, i);
            auto outcome = co_await registered<int>(sends, id, std::move(operation));
            if (!outcome) cancelled += outcome.error().message == cancelled_text;
            ++ended;
        }, asio::detached);
        if (i % 4 != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 100));
            sends.cancel(id);
        }
    }
    for (int waited = 0; ended < count && waited < 2000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    guard.reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ended, count);
    EXPECT_GT(cancelled, 0);
}

TEST(ResponseBodyStore, KeepsAtMostTheTotalDroppingTheOldestFirst) {
    constexpr std::size_t mib = 1024 * 1024;
    ResponseBodyStore store;
    store.keep("a", std::string(30 * mib, 'a'));
    store.keep("b", std::string(30 * mib, 'b'));
    store.keep("a", std::string(3 * mib, 'A'));  // replacing moves "a" to the newest end
    store.keep("c", std::string(ResponseBodyStore::max_body_bytes, 'c'));
    EXPECT_FALSE(store.copy("b")) << "the oldest went";
    EXPECT_EQ(store.copy("a")->size(), 3 * mib);
    EXPECT_EQ(store.total_bytes(), 3 * mib + ResponseBodyStore::max_body_bytes);
    store.forget("c");
    store.forget("never");
    EXPECT_EQ(store.total_bytes(), 3 * mib);
    store.keep("", "");
    EXPECT_EQ(store.copy(""), "") << "an empty body under the empty id is kept";
}

TEST(ResponseBodyStore, ACopyKeptAgainUnderAnIdReplacesTheBodyInTheTotal) {
    // Written over the body before it, or into new memory when that one is far larger or smaller.
    for (const std::size_t before : {std::size_t{0}, std::size_t{1000}, std::size_t{1040}, std::size_t{100'000}}) {
        ResponseBodyStore store;
        store.keep("other", "x");
        if (before > 0) store.keep_copy("a", std::string(before, 'o'));
        const std::string body(1000, 'n');
        store.keep_copy("a", body);
        EXPECT_EQ(store.copy("a"), body) << before;
        EXPECT_EQ(store.total_bytes(), 1001u) << before;
    }
}

}  // namespace
}  // namespace morvane::desktop::commands::request
