#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/clerk.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/auth/integration/listings.hpp>
#include <morvane/engine/auth/js_resolver.hpp>
#include <morvane/engine/auth/jwt_claims.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/auth/request_resolver.hpp>
#include <morvane/engine/path/select.hpp>
#include <morvane/engine/protocol/mcp/event_stream.hpp>
#include <morvane/engine/scripting/mrv_call.hpp>
#include <morvane/engine/spec/document_text.hpp>

#include "auth/provider_fixtures.hpp"
#include "support/engine_doubles.hpp"
#include "support/jwt.hpp"
#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace morvane;
using namespace morvane::engine;
using engine::testing::TestServer;

namespace {

template <class T>
std::string error_of(const T& result) {
    if (result) return "accepted";
    if constexpr (requires { result.error().display(); }) {
        return result.error().display();
    } else {
        return result.error().message;
    }
}

// The error an OAuth client-credentials sign-in gives, with `endpoint` set on its configuration.
std::string oauth_error(boost::asio::io_context& io, void (*endpoint)(schema::OAuthConfig&, const TestServer&),
                        const TestServer& server) {
    auth::oauth::OAuthAuthResolver resolver;
    schema::AuthProvider provider = engine::testing::provider_named("idp", schema::AuthProviderKind::Oauth2);
    schema::OAuthConfig config;
    config.grant = schema::OAuthGrant::ClientCredentials;
    config.clientId = "app";
    endpoint(config, server);
    provider.oauth = config;
    schema::Environment env{"t", {}};
    schema::TextMap secrets;
    const auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
    return error_of(engine::testing::run(io, resolver.resolve(provider, *provider.oauth, context)));
}

struct Reader {
    const char* name;
    std::function<std::string()> read;  // the error the reader gives, or "accepted"
    const char* expected;               // a part of that error
};

// A peer's JSON nested 100,000 deep overflowed the stack in each of these readers, once
// parsed, copied or dumped; each now refuses it with its own message.
TEST(DeepJson, EveryReaderOfOutsideJsonRefusesItCleanly) {
    TestServer server;
    boost::asio::io_context io;
    const std::string deep = TestServer::deep_json(100'000);
    const std::string deep_jwt = engine::testing::jwt_with(deep);
    auth::integration::Options options;

    const Reader readers[] = {
        {"OAuth token endpoint",
         [&] {
             return oauth_error(
                 io, [](schema::OAuthConfig& c, const TestServer& s) { c.tokenUrl = s.url("/deep/token"); }, server);
         },
         "the token endpoint's response was not JSON"},
        {"OIDC discovery",
         [&] {
             return oauth_error(
                 io, [](schema::OAuthConfig& c, const TestServer& s) { c.issuer = s.url("/deep"); }, server);
         },
         "was not JSON: recursion limit exceeded"},
        {"request provider's body path",
         [&] {
             auth::RequestAuthResolver resolver{io.get_executor()};
             schema::AuthProvider provider = engine::testing::provider_named("p", schema::AuthProviderKind::Request);
             schema::Request request;
             request.name = "login";
             request.url = server.url("/deep/login");
             provider.request = request;
             provider.extract = schema::Extraction{"t", schema::ExtractSource::Body, "a.a"};
             schema::Environment env{"t", {}};
             schema::TextMap secrets;
             const auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
             return error_of(engine::testing::run(io, resolver.resolve(provider, context)));
         },
         "auth response wasn't JSON: recursion limit exceeded"},
        {"Clerk user listing",
         [&] {
             return error_of(engine::testing::run(io, auth::clerk::list_users(server.url("/deep"), "sk", options)));
         },
         "Clerk users response: recursion limit exceeded"},
        {"Supabase user listing",
         [&] {
             return error_of(
                 engine::testing::run(io, auth::supabase::list_users(server.url("/deep"), "key", options)));
         },
         "Supabase admin response wasn't JSON: recursion limit exceeded"},
        {"identity service token reply",
         [&] { return error_of(auth::integration::outcome_from_json(deep, "access_token", "p")); },
         "token response was not JSON: recursion limit exceeded"},
        {"auth script's answer", [&] { return error_of(auth::js::outcome_from_json(deep, "p")); },
         "auth script returned non-JSON: recursion limit exceeded"},
        {"JWT claims",
         [&] { return auth::jwt_claims(deep_jwt) ? std::string("accepted") : std::string("no claims"); },
         "no claims"},
        {"script's JWT decode",
         [&] { return scripting::mrv_call("jwt.decode", schema::Json{{"token", deep_jwt}}.dump()); },
         "payload is not JSON: recursion limit exceeded"},
        {"response body selection", [&] { return error_of(path::parse_document(deep)); }, "not JSON"},
        {"API description text", [&] { return error_of(spec::parse_spec_text(deep)); }, "recursion limit exceeded"},
        {"MCP event stream",
         [&] {
             const auto messages = protocol::mcp::event_stream_messages("data: " + deep + "\n\n");
             return messages.empty() ? std::string("no messages") : std::string("accepted");
         },
         "no messages"},
    };
    for (const Reader& reader : readers) {
        EXPECT_THAT(reader.read(), ::testing::HasSubstr(reader.expected)) << reader.name;
    }
}

}  // namespace
