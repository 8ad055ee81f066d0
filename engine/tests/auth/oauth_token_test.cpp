/*
 * Tests how OAuthAuthResolver asks a token endpoint for credentials and what it makes of the
 * replies, over real HTTP to a StandInTokenServer on loopback. Each test scripts the replies,
 * builds a provider that points at the server, resolves it on the fixture's io_context and then
 * checks the outcome, the recorded requests and the refresh token left in the resolver. Scripts
 * are answered strictly in request order, so the order of calls in a test has to match the order
 * of its replies.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/base64.hpp>
#include <morvane/engine/engine.hpp>

#include "auth/oauth_stand_in.hpp"
#include "support/run_send.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using namespace std::chrono_literals;
using auth::AuthOutcome;
using auth::oauth::OAuthAuthResolver;
using engine::testing::form_pairs;
using engine::testing::StandInTokenServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Reply = StandInTokenServer::Reply;

namespace {

// Holds the resolver and its inputs for one test. GoogleTest builds a new fixture for each test,
// so stored refresh tokens and changed secrets do not carry over between tests, though they do
// between calls within one.
class OAuthTokenTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        engine::testing::run_send(io, std::move(work), out);
        // The optional is dereferenced unchecked, so run_send has to have finished the work and
        // filled it by now.
        return std::move(*out);
    }

    schema::AuthProvider provider_for(const std::string& token_url, schema::OAuthGrant grant) {
        schema::AuthProvider provider;
        provider.name = "idp";
        provider.kind = schema::AuthProviderKind::Oauth2;
        schema::OAuthConfig config;
        config.grant = grant;
        config.clientId = "app";
        config.tokenUrl = token_url;
        provider.oauth = config;
        return provider;
    }

    EngineResult<AuthOutcome> resolve(const schema::AuthProvider& provider,
                                      std::optional<std::string> sender = std::nullopt) {
        // The context is built anew for each call, so a test can change env or secrets between two
        // calls and the next one uses the new values. No sender means the credential is not tied
        // to one.
        const auth::ResolveContext context{env, secrets, ".", std::move(sender), std::nullopt};
        return run(resolver.resolve(provider, *provider.oauth, context));
    }

    asio::io_context io;
    OAuthAuthResolver resolver;
    schema::Environment env{"t", {}};
    // The default secret holds ':' and '%' on purpose: both must be percent-encoded before they go
    // into a Basic header, giving s%3Ae%25cret.
    schema::TextMap secrets{{"SECRET", "s:e%cret"}};
};

// A full successful reply, including a refresh token, shared by the tests that need a sign-in to
// succeed.
const Reply issued{200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"})"};

// One client authentication variant: how the provider is set up, the exact form pairs in order,
// and the Authorization header, where nullopt means that the header must be absent.
struct FormCase {
    const char* name;
    std::optional<schema::OAuthClientAuth> client_auth;
    bool with_secret;
    Pairs expected;
    std::optional<std::string> authorization;
    // Comes last with a default so that a case names a secret only when its encoding matters.
    std::string secret = "s:e%cret";
};

TEST_F(OAuthTokenTest, ClientCredentialsFormAndClientAuthentication) {
    // The expected pairs fix the order as well as the content: standard fields, then extra
    // parameters, then the posted secret. The extra client_id is sent as a second pair and does
    // not replace the first. In the UTF-8 case é is two bytes and becomes %C3%A9, while the space
    // becomes '+'.
    const FormCase cases[] = {
        {"post puts the secret last", schema::OAuthClientAuth::Post, true,
         {{"grant_type", "client_credentials"}, {"client_id", "app"}, {"scope", "a b"}, {"audience", "api"},
          {"client_id", "dup"}, {"resource", "r"}, {"client_secret", "s:e%cret"}},
         std::nullopt},
        {"basic by default with a secret, form-urlencoded first", std::nullopt, true,
         {{"grant_type", "client_credentials"}, {"client_id", "app"}, {"scope", "a b"}, {"audience", "api"},
          {"client_id", "dup"}, {"resource", "r"}},
         "Basic " + base64("app:s%3Ae%25cret")},
        {"basic with an unreserved secret sends it as written", schema::OAuthClientAuth::Basic, true,
         {{"grant_type", "client_credentials"}, {"client_id", "app"}, {"scope", "a b"}, {"audience", "api"},
          {"client_id", "dup"}, {"resource", "r"}},
         "Basic " + base64("app:Az09-._~"), "Az09-._~"},
        {"basic encodes a secret's UTF-8 bytes", schema::OAuthClientAuth::Basic, true,
         {{"grant_type", "client_credentials"}, {"client_id", "app"}, {"scope", "a b"}, {"audience", "api"},
          {"client_id", "dup"}, {"resource", "r"}},
         "Basic " + base64("app:Basic-S3cret%21%2F%2B%C3%A9+"), "Basic-S3cret!/+é "},
        {"basic without a secret sends an empty one", schema::OAuthClientAuth::Basic, false,
         {{"grant_type", "client_credentials"}, {"client_id", "app"}, {"scope", "a b"}, {"audience", "api"},
          {"client_id", "dup"}, {"resource", "r"}},
         "Basic " + base64("app:")},
        {"none never sends the secret", schema::OAuthClientAuth::None, true,
         {{"grant_type", "client_credentials"}, {"client_id", "app"}, {"scope", "a b"}, {"audience", "api"},
          {"client_id", "dup"}, {"resource", "r"}},
         std::nullopt},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The secret is stored for every case; it is clientSecretRef, set below, that makes the
        // provider refer to it.
        secrets.insert_or_assign("SECRET", c.secret);
        // A new server for each case, so the count of one request below covers this case alone.
        StandInTokenServer server({issued});
        schema::AuthProvider provider = provider_for(server.url(), schema::OAuthGrant::ClientCredentials);
        provider.oauth->clientAuth = c.client_auth;
        if (c.with_secret) provider.oauth->clientSecretRef = "SECRET";
        provider.oauth->scopes = {"a", "b"};
        // A template, which must be filled from env.variables before it is sent: the form is
        // expected to carry "api".
        provider.oauth->audience = "{{aud}}";
        provider.oauth->extraParams = {{"client_id", "dup"}, {"resource", "r"}};
        env.variables = {{"aud", "api"}};
        auto outcome = resolve(provider);
        ASSERT_TRUE(outcome) << outcome.error().display();
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(form_pairs(seen[0].body), c.expected);
        EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");
        EXPECT_EQ(seen[0].headers.count("accept"), 0u);
        if (c.authorization) {
            EXPECT_EQ(seen[0].headers["authorization"], *c.authorization);
        } else {
            EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
        }
        EXPECT_EQ(outcome->vars.at("token"), "at-1");
        EXPECT_EQ(outcome->vars.at("tokenType"), "Bearer");
    }
}

// A token endpoint reply and what must come of it: an exact error text, or a credential with or
// without an expiry.
struct ReplyCase {
    const char* name;
    Reply reply;
    std::string error;  // empty: the reply gives a credential
    std::optional<std::chrono::seconds> lifetime;
};

TEST_F(OAuthTokenTest, TokenEndpointReplies) {
    // The error cases also check that token values do not reach the message: the missing access
    // token case lists field names alone, and the non-JSON case masks the value. Lifetimes lose a
    // margin of 30 seconds, so 3600 gives 3570; 20 would fall below zero and is held at one
    // second. A lifetime that is not a whole JSON number gives no expiry, yet the credential is
    // still accepted.
    const ReplyCase cases[] = {
        {"oauth error", {400, R"({"error":"invalid_client","error_description":"bad client"})"},
         "auth failed: OAuth provider 'idp': token endpoint returned 400 Bad Request invalid_client: bad client",
         std::nullopt},
        {"html from a gateway", {502, "<html>down</html>", "text/html"},
         "auth failed: OAuth provider 'idp': token endpoint returned 502 Bad Gateway : <html>down</html>",
         std::nullopt},
        {"no access token, values hidden", {200, R"({"id_token":"secret-jwt","scope":"x"})"},
         "auth failed: OAuth provider 'idp': no `access_token` in the token response (fields: id_token, scope)",
         std::nullopt},
        {"success that is not JSON", {200, "access_token=live-one&x=1", "text/plain"},
         "auth failed: OAuth provider 'idp': the token endpoint's response was not JSON: access_token=•••&x=1",
         std::nullopt},
        {"lifetime as text gives no expiry", {200, R"({"access_token":"t","expires_in":"3600"})"}, "", std::nullopt},
        {"fractional lifetime gives no expiry", {200, R"({"access_token":"t","expires_in":3600.5})"}, "",
         std::nullopt},
        {"short lifetime keeps a second", {200, R"({"access_token":"","expires_in":20})"}, "", 1s},
        {"lifetime less the margin", {200, R"({"access_token":"t","expires_in":3600})"}, "", 3570s},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        StandInTokenServer server({c.reply});
        // The resolver reads the clock at some moment between this reading and the one in the
        // upper bound, so the two bracket the expiry without a guessed tolerance.
        const auto before = auth::Clock::now();
        auto outcome = resolve(provider_for(server.url(), schema::OAuthGrant::ClientCredentials));
        if (!c.error.empty()) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().display();
        if (!c.lifetime) {
            EXPECT_FALSE(outcome->expires_at);
        } else {
            ASSERT_TRUE(outcome->expires_at);
            EXPECT_GE(*outcome->expires_at, before + *c.lifetime);
            EXPECT_LE(*outcome->expires_at, auth::Clock::now() + *c.lifetime);
        }
    }
}

// The secret sits at the start of the description, ahead of 900 filler characters, so it falls in
// the part of the reply that is kept. The message must show it masked, and must be shorter than
// the body it quotes.
TEST_F(OAuthTokenTest, LongRepliesAreCutAndTheirSecretsHidden) {
    const std::string padding(900, 'x');
    const std::string body = R"({"error_description":"refresh_token=rt-live )" + padding + R"("})";
    StandInTokenServer server({{401, body}});
    auto outcome = resolve(provider_for(server.url(), schema::OAuthGrant::ClientCredentials));
    ASSERT_FALSE(outcome);
    const std::string text = outcome.error().display();
    EXPECT_EQ(text.find("rt-live"), std::string::npos);
    EXPECT_NE(text.find("refresh_token=•••"), std::string::npos);
    EXPECT_LT(text.size(), 700u);
}

// One script covers the life of a refresh token: issued, replaced, kept by a reply that has none,
// kept through a gateway error and dropped on refusal.
TEST_F(OAuthTokenTest, RefreshRotatesAndForgetsOnlyOnRefusal) {
    // A 502 keeps the refresh token; invalid_grant forgets it, after which the grant needs a
    // sign-in again.
    StandInTokenServer server({issued,
                               {200, R"({"access_token":"at-2","refresh_token":"rt-2"})"},
                               {200, R"({"access_token":"at-3"})"},
                               {502, "<html>bad gateway</html>", "text/html"},
                               {400, R"({"error":"invalid_grant"})"}});
    // The client credentials grant needs no browser, and its reply carries a refresh token, so it
    // serves to store rt-1 for alice before the authorization code grant is tried.
    schema::AuthProvider seed = provider_for(server.url(), schema::OAuthGrant::ClientCredentials);
    ASSERT_TRUE(resolve(seed, "alice"));
    EXPECT_EQ(resolver.stored_refresh("idp", "alice"), "rt-1");
    // Refresh tokens are kept per provider and sender, so alice's token must not turn up for a
    // call with no sender.
    EXPECT_EQ(resolver.stored_refresh("idp", std::nullopt), std::nullopt);

    const schema::AuthProvider code = provider_for(server.url(), schema::OAuthGrant::AuthorizationCode);
    // With a refresh token stored, the authorization code grant resolves without a sign-in by
    // sending that token.
    auto second = resolve(code, "alice");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->vars.at("token"), "at-2");
    EXPECT_EQ(resolver.stored_refresh("idp", "alice"), "rt-2");
    ASSERT_TRUE(resolve(code, "alice"));
    EXPECT_EQ(resolver.stored_refresh("idp", "alice"), "rt-2");  // a reply without one keeps it

    // The scripted 502: the call fails, but the provider has not refused the token, so it must
    // remain for a later try.
    EXPECT_FALSE(resolve(code, "alice"));
    EXPECT_EQ(resolver.stored_refresh("idp", "alice"), "rt-2");
    auto refused = resolve(code, "alice");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("invalid_grant"), std::string::npos);
    EXPECT_EQ(resolver.stored_refresh("idp", "alice"), std::nullopt);

    // With the token forgotten there is nothing to send, so this call fails locally; the count of
    // five requests below confirms that it never reached the server.
    auto after = resolve(code, "alice");
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().display().find("needs an interactive sign-in first — start a browser sign-in"),
              std::string::npos);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(form_pairs(seen[1].body),
              (Pairs{{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}, {"client_id", "app"}}));
    // Pair 1 is the refresh token, after grant_type. It must be the rotated rt-2, not the rt-1
    // that the earlier refresh used.
    EXPECT_EQ(form_pairs(seen[2].body)[1].second, "rt-2");
}

// Each case signs in asking for "read write", then refreshes once through the authorization code
// grant. The scope sent by each refresh request and the survival of the stored token are what is
// checked.
TEST_F(OAuthTokenTest, RefreshAsksForTheScopeGrantedAndKeepsItsTokenWhenAScopeIsRefused) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;  // the sign-in's, then each refresh's
        std::vector<std::optional<std::string>> scopes_sent;  // by each refresh
        bool token_kept;
    };
    // A sign-in reply with scope "read" narrows the refresh to "read", while a reply without a
    // scope leaves it at "read write". On invalid_scope a second request follows within the same
    // resolve, this time with no scope, which is why those cases list two sent scopes. Of the
    // errors here, just invalid_grant drops the token.
    const std::vector<Case> cases{
        {"a narrower grant is what the refresh asks for",
         {{200, R"({"access_token":"at-1","refresh_token":"rt-1","scope":"read"})"}, {200, R"({"access_token":"at-2"})"}},
         {"read"},
         true},
        {"a grant that names no scope got the scope asked for",
         {issued, {200, R"({"access_token":"at-2"})"}},
         {"read write"},
         true},
        {"a refused scope is asked again without one",
         {issued, {400, R"({"error":"invalid_scope"})"}, {200, R"({"access_token":"at-2"})"}},
         {"read write", std::nullopt},
         true},
        {"a scope refused with no scope either keeps the refresh token",
         {issued, {400, R"({"error":"invalid_scope"})"}, {400, R"({"error":"invalid_scope"})"}},
         {"read write", std::nullopt},
         true},
        {"a client refused keeps the refresh token",
         {issued, {401, R"({"error":"invalid_client"})"}},
         {"read write"},
         true},
        {"an invalid grant ends it", {issued, {400, R"({"error":"invalid_grant"})"}}, {"read write"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's resolver would carry the refresh token of one case into the next, since
        // they share the provider name and have no sender.
        OAuthAuthResolver fresh;
        StandInTokenServer server(c.replies);
        schema::AuthProvider seed = provider_for(server.url(), schema::OAuthGrant::ClientCredentials);
        seed.oauth->scopes = {"read", "write"};
        const auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
        ASSERT_TRUE(run(fresh.resolve(seed, *seed.oauth, context)));
        // Copied from the seed so that name, token URL and scopes stay the same; the stored token
        // is looked up under that name.
        schema::AuthProvider code = seed;
        code.oauth->grant = schema::OAuthGrant::AuthorizationCode;
        (void)run(fresh.resolve(code, *code.oauth, context));
        // The result of the refresh is ignored above because some cases are meant to fail; what
        // counts is whether the token outlives it.
        EXPECT_EQ(fresh.stored_refresh("idp", std::nullopt).has_value(), c.token_kept);

        const auto seen = server.seen();
        // The first request is the sign-in, so refresh i is found at seen[1 + i].
        ASSERT_EQ(seen.size(), 1 + c.scopes_sent.size());
        for (std::size_t i = 0; i < c.scopes_sent.size(); ++i) {
            // Stays empty when the form has no scope pair, which tells a scope left out from one
            // sent empty.
            std::optional<std::string> scope;
            for (const auto& [name, value] : form_pairs(seen[1 + i].body)) {
                if (name == "scope") scope = value;
            }
            EXPECT_EQ(scope, c.scopes_sent[i]) << "refresh " << i;
        }
    }
}

// The first call runs with no stored token and no "RT" secret, so it must fail before it contacts
// the server. Once the secret exists it is sent as the refresh token, and the rt-1 in the reply is
// then stored like one from a sign-in.
TEST_F(OAuthTokenTest, RefreshTokenGrantFallsBackToItsSecret) {
    StandInTokenServer server({issued});
    schema::AuthProvider provider = provider_for(server.url(), schema::OAuthGrant::RefreshToken);
    provider.oauth->refreshTokenRef = "RT";
    auto missing = resolve(provider);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("uses the refresh_token grant but no refresh token is available"),
              std::string::npos);
    EXPECT_TRUE(server.seen().empty());
    secrets.insert_or_assign("RT", "from-keychain");
    ASSERT_TRUE(resolve(provider));
    EXPECT_EQ(form_pairs(server.seen().at(0).body).at(1).second, "from-keychain");
    EXPECT_EQ(resolver.stored_refresh("idp", std::nullopt), "rt-1");
}

// No server is started here. The expected error is about the secret and not the connection, so the
// secret has to be looked up before the request is sent.
TEST_F(OAuthTokenTest, MissingClientSecretIsNamed) {
    schema::AuthProvider provider = provider_for("http://127.0.0.1:9/token", schema::OAuthGrant::ClientCredentials);
    provider.oauth->clientSecretRef = "ABSENT";
    auto outcome = resolve(provider);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "auth failed: OAuth provider 'idp' needs secret 'ABSENT' (client secret)");
}

// Adds the two steps of the device flow: begin() fetches the codes and returns a pending flow,
// whose flowId the test then passes to await_device_authorization.
class OAuthDeviceTest : public OAuthTokenTest {
protected:
    EngineResult<auth::oauth::PendingDeviceAuthorization> begin(const schema::AuthProvider& provider) {
        const auth::ResolveContext context{env, secrets, ".", std::nullopt, std::nullopt};
        return run(resolver.begin_device_authorization(provider, context));
    }
    schema::AuthProvider device_provider(const StandInTokenServer& server) {
        schema::AuthProvider provider = provider_for(server.url(), schema::OAuthGrant::DeviceCode);
        // Both endpoints are on one server, which picks replies by order and not by path. The
        // first reply in a script therefore answers the device request and the rest answer token
        // polls.
        provider.oauth->deviceAuthorizationUrl = server.url("/device");
        provider.oauth->audience = "api";
        return provider;
    }
};

// Runs the device flow to success through one pending and two slow_down answers. The waits are
// real, so the test takes at least 18 seconds: 1, 6 and 11 between the polls.
TEST_F(OAuthDeviceTest, PollsThroughPendingAndSlowDown) {
    StandInTokenServer server({{200, R"({"device_code":"dc","user_code":"UC","verification_url":"http://v","interval":0})"},
                               {400, R"({"error":"authorization_pending"})"},
                               {400, R"({"error":"slow_down"})"},
                               {400, R"({"error":"slow_down"})"},
                               issued});
    const schema::AuthProvider provider = device_provider(server);
    auto pending = begin(provider);
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_EQ(pending->userCode, "UC");
    // The reply names this field verification_url, and it must be accepted as the verification
    // address.
    EXPECT_EQ(pending->verificationUri, "http://v");
    EXPECT_EQ(pending->verificationUriComplete, std::nullopt);
    // The interval is reported as the server sent it, although polling itself does not go faster
    // than once a second.
    EXPECT_EQ(pending->intervalSecs, 0u);
    // The reply has no expires_in, so this is the default of ten minutes.
    EXPECT_EQ(pending->expiresInSecs, 600u);
    auto outcome = run(resolver.await_device_authorization(provider, pending->flowId, std::nullopt));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->vars.at("token"), "at-1");
    EXPECT_EQ(resolver.stored_refresh("idp", std::nullopt), "rt-1");

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(form_pairs(seen[0].body), (Pairs{{"client_id", "app"}}));  // no audience in the begin
    EXPECT_EQ(form_pairs(seen[1].body),
              (Pairs{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                     {"device_code", "dc"},
                     {"client_id", "app"},
                     {"audience", "api"}}));
    // Interval 0 polls every second; each slow_down adds five seconds.
    const auto gap = [&](std::size_t i) { return seen[i].at - seen[i - 1].at; };
    // gap(i) is the time between request i - 1 and request i. Request 1 is the first poll,
    // answered with pending, so gap(2) is the plain interval, and its upper bound shows that
    // pending does not add the five seconds. The slow_down answers then give 1 + 5 = 6 and 6 + 5 =
    // 11.
    EXPECT_GE(gap(2), 1s);
    EXPECT_LT(gap(2), 3s);
    EXPECT_GE(gap(3), 6s);
    EXPECT_GE(gap(4), 11s);
    // A finished flow is removed, so its handle cannot be used a second time.
    auto again = run(resolver.await_device_authorization(provider, pending->flowId, std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(),
              "auth failed: no device sign-in is pending for handle '" + pending->flowId + "'");
}

// With a lifetime of 0 the code has expired by the time it is awaited. The second reply would
// grant a token if a poll were sent, so the error and the single recorded request both show that
// none was.
TEST_F(OAuthDeviceTest, ExpiredCodeFailsWithoutPolling) {
    StandInTokenServer server({{200, R"({"device_code":"dc","expires_in":0})"}, issued});
    const schema::AuthProvider provider = device_provider(server);
    auto pending = begin(provider);
    ASSERT_TRUE(pending);
    auto outcome = run(resolver.await_device_authorization(provider, pending->flowId, std::nullopt));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "auth failed: device sign-in for 'idp' expired before it was approved");
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(OAuthDeviceTest, CancelStopsThePollAndKeepsNothing) {
    StandInTokenServer server({{200, R"({"device_code":"dc","interval":1})"}, issued});
    const schema::AuthProvider provider = device_provider(server);
    auto pending = begin(provider);
    ASSERT_TRUE(pending);
    // The outer optional tells whether the coroutine finished, the inner result whether the
    // sign-in succeeded.
    std::optional<EngineResult<AuthOutcome>> outcome;
    asio::co_spawn(io, engine::testing::store(
                           resolver.await_device_authorization(provider, pending->flowId, std::nullopt), outcome),
                   asio::detached);
    // Fires at 200 ms, well before the first poll is due after one second, so the device request
    // stays the only one recorded.
    asio::steady_timer soon(io, 200ms);
    soon.async_wait([&](auto) { EXPECT_TRUE(resolver.cancel_flow(pending->flowId)); });
    io.run();
    // An io_context that has run out of work is stopped, and has to be restarted before it can run
    // anything again.
    io.restart();
    // The await must have completed, and with an error; a cancel that left it hanging or let it
    // succeed would fail here.
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().display(), "auth failed: sign-in for 'idp' was refused: access_denied: Cancelled in Morvane");
    EXPECT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(resolver.stored_refresh("idp", std::nullopt), std::nullopt);
}

// The flow is begun for alice and awaited for bob. The refusal must leave the flow in place, so
// that a wrong caller cannot use up a sign-in that alice can still complete.
TEST_F(OAuthDeviceTest, AwaitForAnotherSenderIsRefused) {
    StandInTokenServer server({{200, R"({"device_code":"dc"})"}});
    const schema::AuthProvider provider = device_provider(server);
    const auth::ResolveContext context{env, secrets, ".", std::string("alice"), std::nullopt};
    auto pending = run(resolver.begin_device_authorization(provider, context));
    ASSERT_TRUE(pending);
    auto outcome = run(resolver.await_device_authorization(provider, pending->flowId, std::string("bob")));
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("begun for sender 'alice' and cannot be completed for sender 'bob'"),
              std::string::npos);
    EXPECT_EQ(resolver.pending_flows(), 1u);  // still there for the right sender
}

}  // namespace
