// 200 sequential and 200 concurrent GETs of a small body from a loopback server through the
// engine's HTTP send, as ratios to bare libcurl measured in the same run against the same
// server: the sequential GETs against one easy handle performed in turn, the concurrent ones
// against one bare curl_multi running all of them at once with the engine's connection limit.
// Both bare sides ask for every content coding, as the engine does, so that all send the same
// request and decode the same way; then the peak memory of one 50 MB response, with and without a size cap.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <morvane/engine/protocol/http/http_protocol.hpp>

#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;

namespace {

constexpr int gets = 200;

morvane::engine::testing::TestServer& server() {
    static morvane::engine::testing::TestServer instance;
    return instance;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BareCurlSequential(benchmark::State& state) {
    const std::string url = server().url("/hello");
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    for (auto _ : state) {
        for (int i = 0; i < gets; ++i) {
            if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("bare GET failed");
        }
    }
    curl_easy_cleanup(easy);
}

// All GETs at once in one multi that keeps as many idle connections as the engine's.
void BareMultiConcurrent(benchmark::State& state) {
    const std::string url = server().url("/hello");
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, transport::kept_connections);
    std::vector<CURL*> easies(gets);
    for (auto _ : state) {
        for (CURL*& easy : easies) {
            easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
            curl_multi_add_handle(multi, easy);
        }
        int running = gets;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        int pending = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
            if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) state.SkipWithError("bare GET failed");
        }
        for (CURL* easy : easies) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
    }
    curl_multi_cleanup(multi);
}

asio::awaitable<void> get_once(protocol::http::HttpProtocol& http, schema::Request request, int& failures) {
    auto result = co_await http.send(std::move(request));
    if (!result || result->status != 200) ++failures;
}

asio::awaitable<void> get_in_turn(protocol::http::HttpProtocol& http, schema::Request request, int& failures) {
    for (int i = 0; i < gets; ++i) {
        auto result = co_await http.send(request);
        if (!result || result->status != 200) ++failures;
    }
}

schema::Request hello() {
    schema::Request request;
    request.url = server().url("/hello");
    return request;
}

void EngineSequential(benchmark::State& state) {
    asio::io_context io;
    protocol::http::HttpProtocol http(io.get_executor());
    int failures = 0;
    for (auto _ : state) {
        asio::co_spawn(io, get_in_turn(http, hello(), failures), asio::detached);
        io.run();
        io.restart();
    }
    if (failures) state.SkipWithError("engine GET failed");
}

// The road a send from the window takes: a reply typed as an event stream would be handed on
// as a stream, so the transfer is read piece by piece and timed by the send itself. No reply here
// is one, and each should cost what the plain send above costs.
asio::awaitable<void> hand_off_in_turn(protocol::http::HttpProtocol& http, schema::Request request, int& failures) {
    protocol::EventStreamHandoff handoff{[](const protocol::StreamEvent&) { return true; }, {}};
    for (int i = 0; i < gets; ++i) {
        protocol::HandlerContext context{http.unlayered(request.settings), {}, {}};
        auto result = co_await http.send_handing_off(request, std::move(context), handoff);
        if (!result || result->status != 200 || result->streamed) ++failures;
    }
}

void EngineHandOffSequential(benchmark::State& state) {
    asio::io_context io;
    protocol::http::HttpProtocol http(io.get_executor());
    int failures = 0;
    schema::Request request = hello();
    request.settings = schema::SendSettings{};
    request.settings->timeoutMs = 30'000;
    for (auto _ : state) {
        asio::co_spawn(io, hand_off_in_turn(http, request, failures), asio::detached);
        io.run();
        io.restart();
    }
    if (failures) state.SkipWithError("engine GET failed");
}

void EngineConcurrent(benchmark::State& state) {
    asio::io_context io;
    protocol::http::HttpProtocol http(io.get_executor());
    int failures = 0;
    for (auto _ : state) {
        for (int i = 0; i < gets; ++i) asio::co_spawn(io, get_once(http, hello(), failures), asio::detached);
        io.run();
        io.restart();
    }
    if (failures) state.SkipWithError("engine GET failed");
}

BENCHMARK(BareCurlSequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineSequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineHandOffSequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareMultiConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for each benchmark.
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        fmt::print("\n{} GETs of a 5-byte body over loopback; engine time as a multiple of bare libcurl's:\n", gets);
        fmt::print("  EngineSequential  {:6.2f}x  (to one easy handle performed in turn)\n",
                   seconds_["EngineSequential"] / seconds_["BareCurlSequential"]);
        fmt::print("  EngineConcurrent  {:6.2f}x  (to one curl_multi running all at once)\n",
                   seconds_["EngineConcurrent"] / seconds_["BareMultiConcurrent"]);
        fmt::print("  EngineHandOffSequential {:6.2f}x  (to EngineSequential: the road that could hand on an event stream, with a timeout)\n",
                   seconds_["EngineHandOffSequential"] / seconds_["EngineSequential"]);
    }

private:
    std::map<std::string, double> seconds_;
};

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Measured in a child process that holds nothing else, against the server in this one, so
// that neither the server's copy of the body nor the benchmarks count.
void print_peak_memory(std::uint64_t cap) {
    const std::string url = server().url("/large?bytes=52428800");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const long before = peak_kib();
        asio::io_context io;
        protocol::http::HttpProtocol http(io.get_executor());
        schema::Request request;
        request.url = url;
        request.settings = schema::SendSettings{};
        request.settings->maxResponseBytes = cap;
        std::size_t size = 0;
        auto task = [&]() -> asio::awaitable<void> {
            auto result = co_await http.send(request);
            if (result) size = result->body.size();
        };
        asio::co_spawn(io, task, asio::detached);
        io.run();
        fmt::print("  cap {:>8} bytes: body {:>8} bytes, peak memory grew by {:6.1f} MiB\n", cap, size,
                   (peak_kib() - before) / 1024.0);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    server();
    // This machine's neighbours come and go within a second: one timing a side gave ratios from
    // 1.1x to 2.5x for one binary. Unless told otherwise, each side is timed in several rounds
    // taken in a shuffled order, and the medians stand for them.
    std::vector<char*> args(argv, argv + argc);
    const bool told = std::any_of(args.begin() + 1, args.end(), [](const char* arg) {
        return std::string_view(arg).starts_with("--benchmark_repetitions");
    });
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleaved = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    if (!told) args.insert(args.end(), {repetitions.data(), interleaved.data(), aggregates.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fmt::print("\nOne 50 MiB response through the engine's send:\n");
    print_peak_memory(0);
    print_peak_memory(1 << 20);
    curl_global_cleanup();
}
