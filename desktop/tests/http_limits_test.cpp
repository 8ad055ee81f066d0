#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/integration/http.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/engine.hpp>
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/engine/spec/fetch.hpp>

#include "ai/anthropic.hpp"
#include "auth/oauth/http.hpp"
#include "commands/sync/client.hpp"
#include "plugins/fetch.hpp"

namespace morvane::desktop {
namespace {

using namespace std::chrono_literals;
using engine::transport::Limits;

// Every HTTP caller but the send road, with the limits it runs under: none is unbounded, and
// each departs from the shared defaults only where it names why.
TEST(HttpLimits, EveryCallerRunsWithinNamedLimits) {
    boost::asio::io_context io;
    engine::Engine engine{io.get_executor()};
    engine::scripting::ScriptEngine scripts(io.get_executor(), std::nullopt);
    const engine::auth::oauth::OAuthOptions oauth_options;
    const engine::auth::integration::Options identity_options;
    struct Row {
        const char* caller;
        Limits limits;
        Limits expected;
    };
    const Row rows[] = {
        {"cloud", commands::sync::cloud_limits, {.reply_bytes = std::size_t{64} << 20}},
        {"AI", ai::anthropic::Endpoint{}.limits, {.total = 15min}},
        {"OAuth", engine::auth::oauth::OAuthHttp(std::nullopt, oauth_options.timeout).limits(), {.total = 30s}},
        {"identity services", engine::auth::integration::Http(std::nullopt, identity_options.timeout).limits(),
         {.total = 30s}},
        {"spec and discovery fetches", engine::spec::FetchOptions{}.limits(), {.total = 30s}},
        {"update feed", plugins::feed_limits, {.reply_bytes = std::size_t{1} << 20}},
        {"update package", plugins::package_limits, {.total = 30min, .reply_bytes = std::size_t{1} << 30}},
        {"script fetch", scripts.fetch_limits(), {.total = 20s, .reply_bytes = std::size_t{64} << 20}},
        {"schema probes", engine.probe_limits(), {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.limits, row.expected) << row.caller;
        EXPECT_EQ(row.limits.effective(), row.limits) << row.caller << " leaves a limit at zero";
        EXPECT_EQ(row.limits.connect, 30s) << row.caller;
        EXPECT_EQ(row.limits.stall, 60s) << row.caller;
    }
}

}  // namespace
}  // namespace morvane::desktop
