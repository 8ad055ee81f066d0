/*
 * Runs discovery, sign-ins and sends against an OpenID Connect server in a Node process, with an
 * engine whose coroutines run on a background thread. The test thread hands each operation to that
 * thread and blocks on its future. One OAuth resolver is shared by the caching authenticator and
 * the tests, so a test can read the refresh token that a sign-in left behind. Which token a send
 * really carries is found by sending to a local echo route and reading the Authorization header
 * out of the reply.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/engine.hpp>

#include "auth/oauth_stand_in.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using auth::oauth::OAuthAuthResolver;

namespace {

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    // Standard error is not captured. A command that cannot be started gives an empty string, and
    // the exit status is dropped, so callers judge by the text.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
    return out;
}

// A real OpenID Connect provider, and an engine whose sends and sign-ins go to it.
class OidcPeerTest : public ::testing::Test {
protected:
    // The work guard keeps io.run() from returning while nothing is queued. io and work are
    // declared before thread, so both exist when it starts.
    OidcPeerTest() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {
        auth::AuthResolvers resolvers;
        resolvers.oauth = oauth;
        authenticator = std::make_shared<auth::CachingAuthenticator>(resolvers);
        EngineServices services;
        services.authenticator = authenticator;
        engine = std::make_unique<Engine>(io.get_executor(), services);
    }
    // stop() makes run() return even with operations outstanding. The join has to follow before io
    // is destroyed, since the thread uses it, and a std::thread destroyed while joinable would end
    // the program.
    ~OidcPeerTest() override {
        engine.reset();
        work.reset();
        io.stop();
        thread.join();
    }

    void SetUp() override {
        // Skipping from SetUp keeps the test body from running, so a machine without a working
        // peer reports skips and not failures.
        if (!peer.running()) GTEST_SKIP() << "the OpenID Connect peer did not start";
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        // Must be called from the test thread: on the io thread, get() would wait for work that
        // only that same thread can run.
        return engine::testing::start_on(io, std::move(operation)).get();
    }

    schema::AuthProvider provider(const std::string& name, schema::OAuthGrant grant, const std::string& client) {
        schema::AuthProvider p;
        p.name = name;
        p.kind = schema::AuthProviderKind::Oauth2;
        schema::OAuthConfig config;
        config.grant = grant;
        // Endpoint URLs are left unset, so they have to be discovered from the issuer.
        config.issuer = peer.origin() + "/";
        config.clientId = client;
        p.oauth = config;
        return p;
    }

    // The Authorization header the echo route saw for a send naming the provider.
    std::string echoed_authorization(const schema::AuthProvider& named) {
        schema::Request request;
        request.name = "echo";
        request.url = server.url("/echo");
        request.auth = schema::AuthRef{};
        request.auth->provider = named.name;
        SendCtx ctx;
        ctx.providers = {named};
        ctx.secrets = secrets;
        schema::Environment env{"e", {}};
        std::vector<schema::RouteMatcher> routes;
        auto response = run(engine->send_with_auth(request, env, ctx, routes));
        // Failures come back as text, so the check in the calling test fails with the reason in
        // view.
        if (!response) return response.error().display();
        const std::string& body = response->body;
        const std::size_t at = body.find("uthorization: ");  // in whatever letter case it was sent
        if (at == std::string::npos) return "no authorization header in " + body;
        // The searched text is 14 characters long, so the value starts at `at + 14` and runs to
        // the line feed. Without a line feed the count is huge and substr stops at the end of the
        // body.
        std::string value = body.substr(at + 14, body.find('\n', at) - at - 14);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        return value;
    }

    engine::testing::NodePeer peer{"oidc-server.mjs"};
    engine::testing::TestServer server;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::shared_ptr<OAuthAuthResolver> oauth = std::make_shared<OAuthAuthResolver>();
    std::shared_ptr<auth::CachingAuthenticator> authenticator;
    std::unique_ptr<Engine> engine;
    // RESERVED holds characters that have a meaning in form encoding or in the colon-separated
    // Basic pair, so it exercises the escaping of the client secret.
    schema::TextMap secrets{{"BASIC", "basic-secret"}, {"RESERVED", "Basic-S3cret!/+:% &=~"}, {"POST", "post-secret"}};
};

TEST_F(OidcPeerTest, DiscoveryIgnoresTrailingSlashesAndOutlivesAClear) {
    auto found = run(engine->discover_oidc(peer.origin() + "///"));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->token_url, peer.origin() + "/token");
    EXPECT_EQ(found->authorization_url, peer.origin() + "/auth");
    EXPECT_EQ(found->device_authorization_url, peer.origin() + "/device/auth");
    EXPECT_EQ(found->userinfo_url, peer.origin() + "/me");
    engine->clear_auth_cache();
    // The issuer without trailing slashes must give the same endpoints as the one with three, also
    // after the cache was cleared.
    auto again = run(engine->discover_oidc(peer.origin()));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *found);
    auto missing = run(engine->discover_oidc(peer.origin() + "/nowhere"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("/nowhere/.well-known/openid-configuration returned 404 Not Found"),
              std::string::npos);
}

TEST_F(OidcPeerTest, ClientCredentialsSendsCarryTheBearerToken) {
    for (const auto& [client, secret, client_auth] :
         {std::tuple("basic-client", "BASIC", schema::OAuthClientAuth::Basic),
          std::tuple("reserved-client", "RESERVED", schema::OAuthClientAuth::Basic),
          std::tuple("post-client", "POST", schema::OAuthClientAuth::Post)}) {
        SCOPED_TRACE(client);
        schema::AuthProvider p = provider(client, schema::OAuthGrant::ClientCredentials, client);
        p.oauth->clientSecretRef = secret;
        p.secretRefs = {secret};
        p.oauth->clientAuth = client_auth;
        const std::string authorization = echoed_authorization(p);
        EXPECT_EQ(authorization.rfind("Bearer ", 0), 0u) << authorization;
        // "Bearer " takes 7 characters, so a length above 20 means a token of at least 14.
        EXPECT_GT(authorization.size(), 20u);
    }
}

TEST_F(OidcPeerTest, BrowserSignInThenSendsRefreshesAndUserinfo) {
    schema::AuthProvider web = provider("web", schema::OAuthGrant::AuthorizationCode, "public-client");
    web.oauth->scopes = {"openid", "offline_access", "email"};
    // OpenID Connect ties offline_access to the user's consent, so the prompt is requested in
    // order to get a refresh token.
    web.oauth->extraParams = {{"prompt", "consent"}};
    SendCtx sources;
    sources.providers = {web};
    auto pending = run(engine->begin_authorization(web, schema::Environment{"sign-in", {}}, sources, std::nullopt));
    ASSERT_TRUE(pending) << pending.error().display();

    const char* source = std::getenv("MORVANE_SOURCE_DIR");
    // The URL is single-quoted because its ampersands would otherwise split the shell command.
    // output_of returns when the script has closed its output, so the redirect has landed before
    // await_authorization is called, and the flow has to keep its result until then.
    const std::string landed = output_of(fmt::format("node '{}/tests/peers/oidc-signin.mjs' '{}'",
                                                     source ? source : ".", pending->authorizationUrl));
    EXPECT_EQ(landed.rfind("200 ", 0), 0u) << landed;
    EXPECT_NE(landed.find("Signed in"), std::string::npos) << landed;

    auto signed_in = run(engine->await_authorization(web, pending->flowId, std::nullopt));
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    const std::string token = signed_in->vars.at("token");
    EXPECT_TRUE(signed_in->vars.count("idToken"));
    // Equality with the sign-in's token shows that the send reuses the stored credential.
    EXPECT_EQ(echoed_authorization(web), "Bearer " + token);

    // A dropped credential is refreshed with the sign-in's refresh token, which rotates.
    const std::optional<std::string> first_refresh = oauth->stored_refresh("web", std::nullopt);
    ASSERT_TRUE(first_refresh);
    // The cached credential goes but the refresh token stays with the resolver, so the next send
    // can get a new token with nobody signing in.
    ASSERT_TRUE(authenticator->invalidate_for(auth::AuthIdentity{"web", std::nullopt, std::nullopt}));
    const std::string refreshed = echoed_authorization(web);
    EXPECT_EQ(refreshed.rfind("Bearer ", 0), 0u) << refreshed;
    EXPECT_NE(refreshed, "Bearer " + token);
    const std::optional<std::string> second_refresh = oauth->stored_refresh("web", std::nullopt);
    ASSERT_TRUE(second_refresh);
    EXPECT_NE(*second_refresh, *first_refresh);

    auto users = run(engine->fetch_oidc_senders(web, schema::Environment{"senders", {}}, sources));
    ASSERT_TRUE(users) << users.error().display();
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->at(0).id, "alice");
    EXPECT_EQ(users->at(0).label, "alice@example.test");
}

TEST_F(OidcPeerTest, DeviceSignInApprovedByTheUser) {
    schema::AuthProvider device = provider("tv", schema::OAuthGrant::DeviceCode, "public-client");
    device.oauth->scopes = {"openid", "offline_access"};
    SendCtx sources;
    sources.providers = {device};
    auto pending =
        run(engine->begin_device_authorization(device, schema::Environment{"sign-in", {}}, sources, std::nullopt));
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_FALSE(pending->userCode.empty());
    const char* source = std::getenv("MORVANE_SOURCE_DIR");
    // The approval runs on its own thread because the await below blocks the test until the user
    // has approved. The captures by reference stay valid, as approval.get() comes before the next
    // assertion that can leave the test.
    auto approval = std::async(std::launch::async, [&] {
        return output_of(fmt::format("node '{}/tests/peers/oidc-signin.mjs' '{}' '{}'", source ? source : ".",
                                     pending->verificationUri, pending->userCode));
    });
    auto approved = run(engine->await_device_authorization(device, pending->flowId, std::nullopt));
    const std::string page = approval.get();
    ASSERT_TRUE(approved) << approved.error().display() << " / " << page;
    EXPECT_EQ(echoed_authorization(device), "Bearer " + approved->vars.at("token"));
}

}  // namespace
