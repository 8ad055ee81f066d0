#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <morvane/engine/protocol/grpc/blocking_threads.hpp>

using morvane::engine::protocol::grpc::BlockingThreads;
using namespace std::chrono_literals;

namespace {

// The id of the thread that ran a job, once it has run.
std::thread::id run_and_wait(BlockingThreads& threads) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    threads.run([&ran] { ran.set_value(std::this_thread::get_id()); }, [] {});
    EXPECT_EQ(id.wait_for(5s), std::future_status::ready);
    return id.get();
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

}  // namespace

TEST(BlockingThreads, AnIdleThreadTakesTheNextJobAndABusyOneIsNotWaitedFor) {
    BlockingThreads threads(10s);
    const std::thread::id first = run_and_wait(threads);
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
    EXPECT_EQ(run_and_wait(threads), first);
    EXPECT_EQ(threads.threads(), 1u);

    // The thread answers before it counts as idle again; with it still busy here, the blocked job
    // would get a thread of its own and the count below would be one more.
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    threads.run([released] { released.wait(); }, [] {});
    EXPECT_NE(run_and_wait(threads), std::thread::id{});
    EXPECT_EQ(threads.threads(), 2u);
    release.set_value();
}

TEST(BlockingThreads, ThreadsLeftIdleEnd) {
    BlockingThreads threads(50ms);
    run_and_wait(threads);
    run_and_wait(threads);
    EXPECT_TRUE(eventually([&] { return threads.threads() == 0; }));
    // And a new one starts for the next job.
    run_and_wait(threads);
}

TEST(BlockingThreads, DestructionStopsTheJobsStillRunning) {
    std::atomic<bool> stopped = false, ended = false;
    std::promise<void> started;
    {
        BlockingThreads threads;
        threads.run(
            [&] {
                started.set_value();
                while (!stopped) std::this_thread::sleep_for(1ms);
                ended = true;
            },
            [&] { stopped = true; });
        started.get_future().wait();
    }
    EXPECT_TRUE(ended);
}
