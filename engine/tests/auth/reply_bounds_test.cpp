#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/integration/http.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/transport/capped_body.hpp>

#include "auth/provider_fixtures.hpp"
#include "support/child_peak.hpp"
#include "support/engine_doubles.hpp"
#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace morvane;
using namespace morvane::engine;
using engine::testing::TestServer;

namespace {

std::string token_endpoint_error(const std::string& url) {
    boost::asio::io_context io;
    auth::oauth::OAuthAuthResolver resolver;
    schema::AuthProvider provider = engine::testing::provider_named("idp", schema::AuthProviderKind::Oauth2);
    schema::OAuthConfig config;
    config.grant = schema::OAuthGrant::ClientCredentials;
    config.clientId = "app";
    config.tokenUrl = url;
    provider.oauth = config;
    schema::Environment env{"t", {}};
    schema::TextMap secrets;
    const auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
    auto outcome = engine::testing::run(io, resolver.resolve(provider, *provider.oauth, context));
    return outcome ? std::string("a token") : outcome.error().display();
}

std::string identity_service_error(const std::string& url) {
    boost::asio::io_context io;
    auth::integration::Http http(std::nullopt, std::chrono::seconds(30));
    auth::integration::HttpCall call;
    call.url = url;
    auto answer = engine::testing::run(io, http.send(std::move(call)));
    if (auto* failed = std::get_if<std::string>(&answer)) return *failed;
    return "an answer of " + std::to_string(std::get<auth::integration::HttpAnswer>(answer).body.size()) + " bytes";
}

// An endless token reply was buffered until the timeout (1.9 GB), and a small gzip reply
// decoded whole (1 MB to 1 GiB). Each auth client now stops at its bound, counted after
// decoding, and says so; the bound holds for the memory of the process that read.
TEST(AuthReplyBounds, AReplyIsReadToItsBoundAndNoFurther) {
    TestServer server;
    const std::string too_large =
        "the reply is larger than " + std::to_string(transport::max_auth_reply_bytes) + " bytes";
    struct Case {
        const char* name;
        std::string (*read)(const std::string&);
        std::string path;
    };
    const Case cases[] = {
        {"token endpoint, endless", token_endpoint_error, "/endless"},
        {"token endpoint, gzip bomb", token_endpoint_error, "/gzip-zeros?bytes=268435456"},
        {"identity service, endless", identity_service_error, "/endless"},
        {"identity service, gzip bomb", identity_service_error, "/gzip-zeros?bytes=268435456"},
    };
    for (const Case& c : cases) {
        const std::string url = server.url(c.path);
        const auto peak = engine::testing::run_in_child(url, [&](const std::string& served) {
            const std::string error = c.read(served);
            if (error.find(too_large) != std::string::npos) return 0;
            std::fprintf(stderr, "%s: %s\n", c.name, error.c_str());
            return 1;
        });
        // The bound and the string growing to it; an unbounded reader rises past 256 MiB.
        engine::testing::expect_done_within(peak, 96 * 1024, c.name);
    }
}

}  // namespace
