// What a cached provider token costs a send: 200 sequential sends through a provider whose
// token is in the cache, beside the same sends without auth, in one run against the loopback
// server. The goal is at most 1.05x.
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/engine.hpp>

#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace morvane;

constexpr int sends = 200;

class FixedToken final : public engine::auth::AuthResolver {
public:
    asio::awaitable<engine::EngineResult<engine::auth::AuthOutcome>> resolve(
        const schema::AuthProvider&, const engine::auth::ResolveContext&) override {
        engine::auth::AuthOutcome outcome;
        outcome.vars["token"] = "bench-token";
        co_return outcome;
    }
};

}  // namespace

int main() {
    engine::testing::TestServer server;
    asio::io_context io;
    engine::auth::AuthResolvers resolvers;
    resolvers.script = std::make_shared<FixedToken>();
    engine::EngineServices services;
    services.authenticator = std::make_shared<engine::auth::CachingAuthenticator>(resolvers);
    engine::Engine engine(io.get_executor(), services);

    schema::Request plain;
    plain.name = "bench";
    plain.url = server.url("/hello");
    schema::Request with_auth = plain;
    with_auth.auth.emplace();
    with_auth.auth->provider = "bench";
    engine::SendCtx context;
    schema::AuthProvider provider;
    provider.name = "bench";
    context.providers.push_back(provider);
    const schema::Environment environment;
    const std::vector<schema::RouteMatcher> routes;
    const engine::SendLayers layers;

    auto run = [&](const schema::Request& request) {
        const auto start = Clock::now();
        for (int i = 0; i < sends; ++i) {
            bool ok = false;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto sent = co_await engine.send_with_settings(request, environment, context, routes, layers);
                ok = sent.ok() && sent->status == 200;
            }, asio::detached);
            io.restart();
            io.run();
            if (!ok) throw std::runtime_error("send failed");
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / sends;
    };
    run(plain);      // warm: the client and its connection
    run(with_auth);  // and the token, now cached
    // Interleaved rounds, so drift in the machine's load falls on both sides alike.
    double plain_us = 0, auth_us = 0;
    for (int round = 0; round < 3; ++round) {
        plain_us += run(plain) / 3;
        auth_us += run(with_auth) / 3;
    }
    std::cout << fmt::format("{} sends without auth:          {:.0f} us per send\n", sends, plain_us)
              << fmt::format("{} sends with a cached token:   {:.0f} us per send\n", sends, auth_us)
              << fmt::format("ratio: {:.3f}x (goal <= 1.05x)\n", auth_us / plain_us);
}
