// The MCP server's tools/call round trips from the SDK's client, our server (its page answering
// at once) beside the SDK's own server in Node with the same tool; then jq_eval over a 30 MB
// body beside the jq command line; then peak memory. Not a test: run build/bin/bench_mcp by hand
// with the load average below 3.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "best_ms.hpp"
#include "lib/runtime.hpp"
#include "mcp/jq.hpp"
#include "mcp/mod.hpp"
#include "support/build_paths.hpp"

namespace {

using namespace morvane::desktop;
namespace asio = boost::asio;
namespace fs = std::filesystem;

const fs::path root = morvane::engine::testing::configured_source_dir();

// The page double: every call answered at once, as a page that does no work would.
struct AnsweringEmitter final : mcp::CallEmitter {
    explicit AnsweringEmitter(mcp::Bridge& b) : bridge(b) {}
    mcp::Bridge& bridge;
    mcp::Result<void> emit(const Json& payload) override {
        bridge.reply(payload["id"].get<std::string>(), Json{{"ok", true}}, std::nullopt);
        return {};
    }
    mcp::Result<void> emit_expired(const std::string&) override { return {}; }
};

// Waits for a task of the runtime; its value may have no default, which asio's future token needs.
template <class T>
T wait_for(Runtime& runtime, asio::awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    asio::co_spawn(runtime.executor(), [&done, task = std::move(task)]() mutable -> asio::awaitable<void> {
        done.set_value(co_await std::move(task));
    }, asio::detached);
    return future.get();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

double per_second(const std::string& url, const std::string& token) {
    const auto out = run(fmt::format("node '{}' '{}' '{}'", (root / "bench/mcp/client.mjs").string(), url, token));
    const auto value = Json::parse(out, nullptr, false);
    return value.is_object() ? value.value("perSecond", 0.0) : 0.0;
}

std::string body_of(std::size_t bytes) {
    std::string body = "{\"items\":[";
    for (std::size_t i = 0; body.size() < bytes; ++i)
        body += fmt::format("{}{{\"id\":{},\"name\":\"item {}\",\"tags\":[\"a\",\"b\"],\"price\":{}.5}}", i ? "," : "", i, i, i % 100);
    return body + "]}";
}

}  // namespace

int main() {
    Runtime runtime{2};
    mcp::McpState state;
    mcp::Bridge bridge;
    mcp::Published published;
    const std::string token = "bench-token";
    auto started = wait_for(runtime, mcp::start_with(state, std::make_shared<AnsweringEmitter>(bridge), bridge, published, 0, token));
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        return 1;
    }
    const double ours = per_second((*started)["url"].get<std::string>(), token);

    FILE* sdk = ::popen(fmt::format("node '{}'", (root / "bench/mcp/sdk-server.mjs").string()).c_str(), "r");
    char line[256] = {};
    double theirs = 0;
    if (sdk && std::fgets(line, sizeof line, sdk)) {
        std::string first(line);
        const auto blank = first.find(' ');
        theirs = per_second(first.substr(0, blank), "");
        run("kill " + first.substr(blank + 1));
    }
    fmt::print("tools/call round trips per second: morvane {:.0f}, SDK server in Node {:.0f}, ratio {:.2f} (goal at least 3)\n",
               ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    if (sdk) ::pclose(sdk);
    (void)wait_for(runtime, mcp::mcp_stop(state, bridge));

    const std::string body = body_of(30 * 1000 * 1000);
    const fs::path file = fs::temp_directory_path() / "morvane-bench-jq.json";
    std::ofstream(file, std::ios::binary) << body;
    const std::vector<std::string> filters = {"[.items[] | select(.price > 50) | .id] | length"};
    // The evaluation itself, as the worker runs it, without jq_eval's 2 s cap: a 30 MB body takes
    // longer than the cap allows, so the capped call would time the refusal instead.
    const double native_ms = best_ms([&] {
        auto outcome = jq_worker::evaluate(body, filters);
        if (outcome.failure) std::fprintf(stderr, "%s\n", outcome.failure->c_str());
        else if (outcome.filters.front().error) std::fprintf(stderr, "%s\n", outcome.filters.front().error->c_str());
    });
    const double cli_ms = best_ms([&] { run(fmt::format("jq -c '{}' '{}' > /dev/null", filters[0], file.string())); });
    fs::remove(file);
    fmt::print("jq over {} MB: jq_eval's evaluation {:.0f} ms, jq command line {:.0f} ms, ratio {:.2f} (goal within 1.2)\n",
               body.size() / 1000000, native_ms, cli_ms, native_ms / cli_ms);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("peak memory of this process: {} MB\n", usage.ru_maxrss / 1024);
    runtime.stop();
    return 0;
}
