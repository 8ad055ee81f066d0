// Large bodies over loopback: 1 MB and 20 MB GETs through Engine::send_with_settings beside one
// bare libcurl easy handle with the same request options (any content coding accepted, the
// default receive buffer), rounds taking turns in one run; prints the medians, their ratio and
// the times the clients report, whole and after the first byte (which leaves out the server
// making the body). `bench_body engine 20000000 [count] [chunked]` runs only sends through the
// pooled engine, for a profiler, and prints their median.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <morvane/engine/engine.hpp>

#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Each side's median of this many sends, the sides taking turns.
constexpr int rounds = 9;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Kept like the engine keeps a body, so both sides pay for holding it.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// Milliseconds: the wall time of one fetch, the total the client reports, and the part of it
// after the first byte, which leaves out the server making the body.
struct Timing {
    double wall = 0, total = 0, after_first_byte = 0;
};

struct Bare {
    explicit Bare(const std::string& url) : easy(curl_easy_init()) {
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    }
    ~Bare() { curl_easy_cleanup(easy); }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;

    Timing fetch(std::size_t bytes) {
        body = std::string();
        const auto start = Clock::now();
        if (curl_easy_perform(easy) != CURLE_OK || body.size() != bytes) throw std::runtime_error("bare GET failed");
        const double wall = ms_since(start);
        curl_off_t first_byte = 0, total = 0;
        curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
        curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
        return {wall, static_cast<double>(total) / 1000, static_cast<double>(total - first_byte) / 1000};
    }

    CURL* easy;
    std::string body;
};

// The engine on the calling thread alone, or as the desktop application runs it: sends on an
// io_context run by a pool of workers, transfers on a thread of their own.
struct EngineSide {
    explicit EngineSide(unsigned workers)
        : work(io.get_executor()),
          transport_work(transport.get_executor()),
          engine(workers ? transport.get_executor() : io.get_executor()) {
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { io.run(); });
        if (workers) transport_thread = std::thread([this] { transport.run(); });
    }
    ~EngineSide() {
        work.reset();
        for (auto& t : threads) t.join();
        transport_work.reset();
        if (transport_thread.joinable()) transport_thread.join();
    }
    EngineSide(const EngineSide&) = delete;
    EngineSide& operator=(const EngineSide&) = delete;

    Timing fetch(const schema::Request& request, std::size_t bytes) {
        std::promise<std::optional<engine::protocol::ResponseTimings>> reported;
        const auto start = Clock::now();
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // Named values, not braced temporaries: GCC 12 can destroy those of a co_await twice.
            engine::SendCtx ctx;
            engine::SendLayers layers;
            schema::Environment env;
            std::vector<schema::RouteMatcher> routes;
            auto sent = co_await engine.send_with_settings(request, env, ctx, routes, layers);
            const bool ok = sent.ok() && sent->status == 200 && sent->body.size() == bytes;
            reported.set_value(ok ? std::optional(sent->timings) : std::nullopt);
        }, asio::detached);
        auto future = reported.get_future();
        if (threads.empty()) {
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        }
        const auto got = future.get();
        const double wall = ms_since(start);
        if (!got) throw std::runtime_error("engine send failed");
        return {wall, static_cast<double>(got->totalMs), static_cast<double>(got->transferMs)};
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::io_context transport{1};
    asio::executor_work_guard<asio::io_context::executor_type> transport_work;
    engine::Engine engine;
    std::vector<std::thread> threads;
    std::thread transport_thread;
};

}  // namespace

int main(int argc, char** argv) {
    engine::testing::TestServer server;
    // As many workers as the application runs on this machine.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    EngineSide alone(0);
    EngineSide pooled(workers);
    auto request_of = [&](std::size_t bytes, bool chunked) {
        schema::Request request;
        request.name = "bench";
        request.url = server.url(fmt::format("/large?bytes={}&chunked={}", bytes, chunked ? 1 : 0));
        return request;
    };

    if (argc > 2 && std::string_view(argv[1]) == "engine") {
        const auto bytes = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
        const schema::Request request = request_of(bytes, argc > 4 && std::string_view(argv[4]) == "chunked");
        const int count = argc > 3 ? std::atoi(argv[3]) : 20;
        std::vector<double> walls;
        for (int i = 0; i < count; ++i) walls.push_back(pooled.fetch(request, bytes).wall);
        fmt::print("median {:.2f} ms\n", median(walls));
        return 0;
    }

    // Announced with a length, and chunked without one (as a streaming server answers).
    for (const bool chunked : {false, true})
    for (const std::size_t bytes : {std::size_t{1'000'000}, std::size_t{20'000'000}}) {
        const schema::Request request = request_of(bytes, chunked);
        Bare bare(request.url);
        bare.fetch(bytes);  // warm: connections on every side, the server's pages
        alone.fetch(request, bytes);
        pooled.fetch(request, bytes);
        std::vector<Timing> bare_runs, alone_runs, pooled_runs;
        for (int i = 0; i < rounds; ++i) {
            bare_runs.push_back(bare.fetch(bytes));
            alone_runs.push_back(alone.fetch(request, bytes));
            pooled_runs.push_back(pooled.fetch(request, bytes));
        }
        auto of = [](const std::vector<Timing>& runs, double Timing::*field) {
            std::vector<double> values;
            for (const Timing& t : runs) values.push_back(t.*field);
            return median(values);
        };
        const double b = of(bare_runs, &Timing::wall), a = of(alone_runs, &Timing::wall), p = of(pooled_runs, &Timing::wall);
        fmt::print("{:>8} bytes{}: bare libcurl {:6.2f} ms; engine on one thread {:6.2f} ms ({:5.2f}x), "
                   "on {} workers {:6.2f} ms ({:5.2f}x)\n",
                   bytes, chunked ? ", chunked" : "         ", b, a, a / b, workers, p, p / b);
        fmt::print("{:>25}  as the client reports: total {:.1f} / {:.0f} / {:.0f} ms, after the first byte {:.1f} / {:.0f} / {:.0f} ms\n",
                   "", of(bare_runs, &Timing::total), of(alone_runs, &Timing::total), of(pooled_runs, &Timing::total),
                   of(bare_runs, &Timing::after_first_byte), of(alone_runs, &Timing::after_first_byte),
                   of(pooled_runs, &Timing::after_first_byte));
    }
    return 0;
}
