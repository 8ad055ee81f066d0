// What request scripts cost, in one run against the loopback server: 200 sequential sends with a
// small pre hook beside the same sends without one (goal: at most 3x), one evaluation alone, and
// hookless concurrent sends while another script spins (goal: at least 0.9x their throughput
// without it). Each comparison takes turns round by round, so that other load on the machine
// falls on both sides alike, and reports medians with the spread of the rounds' ratios and the
// machine's load average. `bench_scripts sequential` runs only the sequential sends, for a profiler.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <iostream>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/scripting/script_engine.hpp>

#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace morvane;
using Clock = std::chrono::steady_clock;

constexpr int sends = 200;
constexpr int concurrent = 8;
// Enough that a round outlasts the machine's other bursts, yet ends well within the spin.
constexpr int concurrent_sends = 1600;

constexpr int rounds = 11;
// Far longer than the concurrent sends take, so the script spins throughout them.
constexpr std::chrono::milliseconds spin_limit{1000};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The middle half of the rounds' ratios, so that a reader sees how far one run can be trusted.
std::string spread(std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    return fmt::format("{:.2f}-{:.2f}", ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4]);
}

// The one-minute load average: figures measured on a busy machine say so.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string first;
    return file >> first ? first : "unknown";
}

asio::awaitable<void> send_many(engine::Engine& engine, schema::Request request, int count, std::atomic<int>& failures) {
    for (int i = 0; i < count; ++i) {
        // Named values, not braced temporaries: GCC 12 can destroy those of a co_await twice.
        engine::SendCtx ctx;
        engine::SendLayers layers;
        schema::Environment env;
        std::vector<schema::RouteMatcher> routes;
        auto sent = co_await engine.send_with_settings(request, env, ctx, routes, layers);
        if (!sent) ++failures;
    }
}

Clock::duration run_sends(asio::io_context& io, engine::Engine& engine, const schema::Request& request, int lanes,
                          int per_lane, std::atomic<int>& failures) {
    const auto started = Clock::now();
    for (int lane = 0; lane < lanes; ++lane) asio::co_spawn(io, send_many(engine, request, per_lane, failures), asio::detached);
    io.run();
    io.restart();
    return Clock::now() - started;
}

}  // namespace

int main(int argc, char** argv) {
    const bool only_sequential = argc > 1 && std::string_view(argv[1]) == "sequential";
    engine::testing::TestServer server;
    asio::io_context io;
    asio::thread_pool blocking(2);
    auto scripts = std::make_shared<engine::scripting::ScriptEngine>(io.get_executor(), blocking.get_executor());
    engine::EngineServices services;
    services.scripts = scripts;
    engine::Engine engine(io.get_executor(), services);

    schema::Request plain;
    plain.url = server.url("/hello");
    schema::Request hooked = plain;
    hooked.headers = {{"X-Signature", "{{signature}}"}};
    hooked.scripts.emplace().pre = "mrv.setVar('signature', mrv.hmac('sha256', 'key', mrv.request.url));";

    std::atomic<int> failures = 0;
    fmt::print("load average {} at the start\n", load_average());
    // Both sides take turns in each round, the side going first alternating too; the median of
    // the rounds' ratios is the figure.
    std::vector<double> without, with, ratios;
    for (int round = 0; round < rounds; ++round) {
        const auto plain_round = [&] { without.push_back(ms(run_sends(io, engine, plain, 1, sends, failures))); };
        const auto hooked_round = [&] { with.push_back(ms(run_sends(io, engine, hooked, 1, sends, failures))); };
        if (round % 2 == 0) plain_round(), hooked_round();
        else hooked_round(), plain_round();
        ratios.push_back(with.back() / without.back());
    }
    const double per_send = 1000.0 / sends;
    fmt::print("{} sequential sends a round, {} rounds taking turns: median {:.1f} us a send without a hook, {:.1f} us "
               "with one; ratio {:.2f}x (middle half of the rounds {}; goal <= 3x)\n",
               sends, rounds, median(without) * per_send, median(with) * per_send, median(ratios), spread(ratios));
    if (only_sequential) return failures == 0 ? 0 : 1;

    // The median of many evaluations: a single one is at the mercy of whatever else the machine runs.
    const std::string wrapped = engine::scripting::hook_wrapper("mrv.setVar('a', mrv.sha256('x'));");
    std::vector<double> evaluations;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 51; ++i) {
            engine::scripting::ScriptBindings bindings;
            std::string label = "bench";
            const auto started = Clock::now();
            auto done = co_await scripts->evaluate(wrapped, std::move(label), std::move(bindings));
            evaluations.push_back(ms(Clock::now() - started));
            if (!done.outcome) ++failures;
        }
    }, asio::detached);
    io.run();
    io.restart();
    std::nth_element(evaluations.begin(), evaluations.begin() + 25, evaluations.end());
    fmt::print("one evaluation, from the sending thread and back, after one another: {:.1f} us (median of 51)\n",
               evaluations[25] * 1000);

    // The concurrent sends run on a worker pool of the io_context, as the application's runtime does.
    auto pooled = [&](bool spin) {
        asio::io_context pool_io;
        engine::scripting::ScriptLimits limits;
        limits.time_limit = spin_limit;
        auto spinner_scripts = std::make_shared<engine::scripting::ScriptEngine>(pool_io.get_executor(),
                                                                                 blocking.get_executor(), limits);
        engine::EngineServices pool_services;
        pool_services.scripts = spinner_scripts;
        engine::Engine pool_engine(pool_io.get_executor(), pool_services);
        if (spin) {
            schema::Request spinning = plain;
            spinning.scripts.emplace().pre = "for (;;) {}";
            std::atomic<int> ignored = 0;
            asio::co_spawn(pool_io, send_many(pool_engine, spinning, 1, ignored), asio::detached);
        }
        const auto started = Clock::now();
        std::atomic<int> lanes_left = concurrent;
        std::atomic<Clock::rep> finished{0};
        for (int lane = 0; lane < concurrent; ++lane)
            asio::co_spawn(pool_io, send_many(pool_engine, plain, concurrent_sends / concurrent, failures),
                           [&](std::exception_ptr) {
                               if (--lanes_left == 0) finished = (Clock::now() - started).count();
                           });
        std::vector<std::thread> workers;
        for (int i = 0; i < 2; ++i) workers.emplace_back([&] { pool_io.run(); });
        for (auto& w : workers) w.join();
        return Clock::duration(finished.load());
    };
    // Taking turns as the sequential sends do: one pair of runs says more about the machine's
    // other load than about the spinning script.
    std::vector<double> alone, beside, throughputs;
    for (int round = 0; round < rounds; ++round) {
        alone.push_back(ms(pooled(false)));
        beside.push_back(ms(pooled(true)));
        throughputs.push_back(alone.back() / beside.back());
    }
    fmt::print("{} hookless sends in {} lanes on two runtime threads, {} rounds taking turns: median {:.1f} ms alone, "
               "{:.1f} ms beside a script spinning on a pool thread (stopped after {} ms); throughput {:.2f}x (middle "
               "half {}; goal >= 0.9x)\n",
               concurrent_sends, concurrent, rounds, median(alone), median(beside), spin_limit.count(), median(throughputs),
               spread(throughputs));
    fmt::print("load average {} at the end\n", load_average());
    if (failures) fmt::print("{} sends failed\n", failures);
    return failures == 0 ? 0 : 1;
}
