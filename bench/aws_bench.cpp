// What SigV4 signing costs, in one run: signing a request with a 1 MiB text body beside
// OpenSSL's bare SHA-256 of the same bytes (goal at most 1.3x), and 200 signed sends beside
// 200 unsigned ones to the loopback server (goal at most 1.2x).
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <morvane/engine/auth/aws/credentials.hpp>
#include <morvane/engine/auth/aws/sigv4.hpp>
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
constexpr int hashes = 200;

// Reads the clock once around the whole loop, so its cost is spread over the calls and the result
// is a mean: 200 calls in 50 ms give 250 us. `times` must be above zero, since the total is
// divided by it.
template <class F>
double micros_per(int times, F&& work) {
    const auto start = Clock::now();
    for (int i = 0; i < times; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / times;
}

void signing_against_a_bare_hash() {
    schema::Request request;
    request.name = "bench";
    request.method = schema::HttpMethod::Put;
    request.url = "https://bucket.example/object?b=2&a=1";
    request.headers = {{"Content-Type", "text/plain"}};
    request.body = schema::Body{};
    // 1 << 20 is 1,048,576 bytes, the 1 MiB that both sides hash.
    request.body->content.assign(std::size_t{1} << 20, 'x');
    // The credentials are written straight into the plan, so no resolver or token cache runs here
    // and only the signing is timed.
    const engine::auth::SigningPlan plan{{"AKIDBENCH", "bench-secret", "bench-token"}, "us-east-1", "s3"};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A reference into the request, not a copy: the bare hash reads the same bytes in the same
    // memory as the signer gets.
    const std::string& body = request.body->content;

    auto bare = [&] { EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr); };
    auto sign = [&] {
        // A result that converts to true means failure. The exception is not caught in this
        // program, so a failed signing ends the run instead of giving a figure.
        if (engine::auth::aws::sign_request_at(request, plan, std::chrono::system_clock::now()))
            throw std::runtime_error("signing failed");
    };
    bare();
    sign();
    double bare_us = 0, sign_us = 0;
    for (int round = 0; round < 3; ++round) {
        // Each round adds a third of its mean, so three rounds sum to the mean of the three: 300,
        // 330 and 360 us give 100 + 110 + 120 = 330.
        bare_us += micros_per(hashes, bare) / 3;
        sign_us += micros_per(hashes, sign) / 3;
    }
    std::cout << fmt::format("SHA-256 of 1 MiB:           {:.0f} us\n", bare_us)
              << fmt::format("signing a 1 MiB text body:  {:.0f} us\n", sign_us)
              << fmt::format("ratio: {:.3f}x (goal <= 1.3x)\n", sign_us / bare_us);
}

void signed_against_unsigned_sends() {
    engine::testing::TestServer server;
    asio::io_context io;
    engine::auth::AuthResolvers resolvers;
    resolvers.aws = engine::auth::aws::sts_credential_resolver();
    engine::EngineServices services;
    services.authenticator = std::make_shared<engine::auth::CachingAuthenticator>(resolvers);
    services.signer = engine::auth::aws::sigv4_signer();
    engine::Engine engine(io.get_executor(), services);

    schema::Request plain;
    plain.name = "bench";
    plain.url = server.url("/hello");
    schema::Request with_auth = plain;
    with_auth.auth.emplace();
    // This name has to match `provider.name` below, which is how the request refers to the entry
    // in `context.providers`.
    with_auth.auth->provider = "aws";
    engine::SendCtx context;
    schema::AuthProvider provider;
    provider.name = "aws";
    provider.kind = schema::AuthProviderKind::AwsSigV4;
    // "key" and "secret" are the names of entries in `context.secrets`, not the credentials
    // themselves; the two lists must be changed together.
    provider.aws = schema::AwsSigV4Config{"us-east-1", "execute-api", "key", "secret", std::nullopt, std::nullopt};
    context.providers.push_back(provider);
    context.secrets = schema::TextMap{{"key", "AKIDBENCH"}, {"secret", "bench-secret"}};
    const schema::Environment environment;
    const std::vector<schema::RouteMatcher> routes;
    const engine::SendLayers layers;

    auto run = [&](const schema::Request& request) {
        return micros_per(sends, [&] {
            bool ok = false;
            // The coroutine holds `ok` and `request` by reference, which holds up because io.run()
            // returns only once the send is finished. `detached` drops an exception from it, and
            // `ok` then stays false and is caught below.
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto sent = co_await engine.send_with_settings(request, environment, context, routes, layers);
                ok = sent.ok() && sent->status == 200;
            }, asio::detached);
            // An io_context that ran out of work stays stopped, so without this the second run()
            // would return at once with the send not done.
            io.restart();
            io.run();
            if (!ok) throw std::runtime_error("send failed");
        });
    };
    run(plain);      // warm: the client and its connection
    run(with_auth);  // and the credentials, now cached
    double plain_us = 0, signed_us = 0;
    for (int round = 0; round < 3; ++round) {
        plain_us += run(plain) / 3;
        signed_us += run(with_auth) / 3;
    }
    std::cout << fmt::format("{} unsigned sends:  {:.0f} us per send\n", sends, plain_us)
              << fmt::format("{} signed sends:    {:.0f} us per send\n", sends, signed_us)
              << fmt::format("ratio: {:.3f}x (goal <= 1.2x)\n", signed_us / plain_us);
}

}  // namespace

// The hash comparison goes first, before the loopback server of the second part is even
// constructed.
int main() {
    signing_against_a_bare_hash();
    signed_against_unsigned_sends();
}
