/*
 * Checks where credentials end up in an outgoing request, and which requests are refused before
 * they are sent. Requests built by echo or with_inline go through an Engine whose
 * CachingAuthenticator holds a FakeResolver; the tests then search the text the server echoes back
 * or compare the exact error. One test calls auth::inject_body directly, without the engine. The
 * fixture's ctx is shared state: echo rewrites its provider entry on each call, so a request must
 * be sent before another is built with a different injection.
 */
#include <gtest/gtest.h>

#include <functional>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/auth/inject.hpp>
#include <morvane/engine/engine.hpp>

#include "auth/fake_resolver.hpp"
#include "support/engine_doubles.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using engine::testing::FakeResolver;
using engine::testing::TestServer;
using engine::testing::token_outcome;
using schema::InjectTarget;

namespace {

// GoogleTest builds a new fixture for each test, so the token cache starts empty and
// resolver->calls counts that test's resolutions alone.
class InjectionTest : public ::testing::Test {
protected:
    // The fake fills the script slot, which the provider reaches with its default kind. The
    // authenticator shares the fake with the fixture, so a test can change its answers or read its
    // counts after the engine is built.
    InjectionTest() {
        auth::AuthResolvers resolvers;
        resolvers.script = resolver;
        EngineServices services;
        services.authenticator = std::make_shared<auth::CachingAuthenticator>(resolvers);
        engine = std::make_unique<Engine>(io.get_executor(), services);
        schema::AuthProvider provider;
        provider.name = "p";
        ctx.providers.push_back(provider);
        ctx.secrets = schema::TextMap{{"api-secret", "s3cret"}};
    }

    // Points a request at provider p and, as a side effect, overwrites p's injection in ctx.
    // Passing nothing clears it, which brings back the default Authorization: Bearer placement.
    // The provider's injection travels in ctx, not in the returned request.
    schema::Request echo(std::optional<schema::AuthInject> provider_inject = std::nullopt) {
        ctx.providers.front().inject = std::move(provider_inject);
        schema::Request request;
        request.name = "probe";
        request.url = server.url("/echo");
        request.auth.emplace();
        request.auth->provider = "p";
        return request;
    }

    // The provider name has to be cleared because a named provider wins over inline auth. Going
    // through echo() also drops any injection an earlier case left on the provider.
    schema::Request with_inline(schema::InlineAuth inline_auth) {
        schema::Request request = echo();
        request.auth->provider.clear();
        request.auth->inlineAuth = std::move(inline_auth);
        return request;
    }

    // Returns the error text in place of the body on failure, so a failed send shows up as a
    // mismatch that carries its reason.
    std::string sent(schema::Request request) {
        auto response = engine::testing::run(io, engine->send_with_auth(std::move(request), {}, ctx, {}));
        return response ? response->body : response.error().display();
    }

    EngineResult<PreparedRequest> prepare(schema::Request request) {
        return engine::testing::run(io, engine->prepare(std::move(request), {}, ctx, {}, {}));
    }

    // A request that goes through yields the word prepared, which matches no expected error, so a
    // missing refusal fails the comparison.
    std::string refusal(schema::Request request) {
        auto prepared = prepare(std::move(request));
        return prepared ? std::string("prepared") : prepared.error().display();
    }

    // Members are destroyed in reverse order, so the engine goes before the io_context whose
    // executor it was built with. Keep engine declared after io.
    TestServer server;
    asio::io_context io;
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>(std::vector{
        EngineResult<auth::AuthOutcome>(token_outcome("tok"))});
    std::unique_ptr<Engine> engine;
    SendCtx ctx;
};

// Sends one request per case and looks for the credential in the echoed text, where a blank line
// separates headers from body. Three cases give the request its own value for the same header,
// query key or cookie, and that value stays.
TEST_F(InjectionTest, AProviderTokenReachesTheServerWhereTheInjectionSays) {
    struct Case {
        std::string what;
        std::optional<schema::AuthInject> inject;
        std::function<void(schema::Request&)> adjust;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"default header", std::nullopt, [](auto&) {}, "Authorization: Bearer tok\n"},
        {"the request's header wins in any case", std::nullopt,
         [](auto& r) { r.headers["authorization"] = "mine"; }, "authorization: mine\n\n"},
        {"query", schema::AuthInject{InjectTarget::Query, "access_token", "{{token}}"}, [](auto&) {},
         "GET /echo?access_token=tok\n"},
        {"the request's query wins", schema::AuthInject{InjectTarget::Query, "access_token", "{{token}}"},
         [](auto& r) { r.query["access_token"] = "mine"; }, "GET /echo?access_token=mine\n"},
        {"cookie merge", schema::AuthInject{InjectTarget::Cookie, "session", "{{token}}"},
         [](auto& r) { r.headers["Cookie"] = "a=1"; }, "Cookie: a=1; session=tok\n"},
        {"cookie already there", schema::AuthInject{InjectTarget::Cookie, "session", "{{token}}"},
         [](auto& r) { r.headers["Cookie"] = "a=1; session=mine"; }, "Cookie: a=1; session=mine\n"},
        {"compact body", schema::AuthInject{InjectTarget::Body, "auth.token", "{{token}}"},
         [](auto& r) {
             // The source has no whitespace, so the inserted object has none either, and the
             // dotted path auth.token creates the missing auth level around token.
             r.method = schema::HttpMethod::Post;
             r.body = schema::Body::text("application/json", R"({"x":1})");
         },
         "\n\n{\"x\":1,\"auth\":{\"token\":\"tok\"}}"},
        {"pretty body", schema::AuthInject{InjectTarget::Body, "auth.token", "{{token}}"},
         [](auto& r) {
             // The two-space indentation of the source carries over to the inserted lines: two
             // spaces for auth, four for token. The content is handled as JSON even though its
             // type is text/plain.
             r.method = schema::HttpMethod::Post;
             r.body = schema::Body::text("text/plain", "{\n  \"x\": 1\n}");
         },
         "\n\n{\n  \"x\": 1,\n  \"auth\": {\n    \"token\": \"tok\"\n  }\n}"},
        {"no body yet", schema::AuthInject{InjectTarget::Body, "auth.token", "{{token}}"},
         [](auto& r) { r.method = schema::HttpMethod::Post; }, "\n\n{\"auth\":{\"token\":\"tok\"}}"},
        {"GraphQL variables", schema::AuthInject{InjectTarget::Body, "auth.token", "{{token}}"},
         [](auto& r) {
             // For GraphQL the path starts inside variables, not at the top of the payload. The
             // call has none here, so the object is created to hold auth.
             r.protocol = schema::Protocol::Graphql;
             r.graphql = schema::GraphqlCall{"{ me }", std::nullopt, std::nullopt};
         },
         R"("variables":{"auth":{"token":"tok"}})"},
        {"variable only", schema::AuthInject{InjectTarget::Variable, "", ""},
         [](auto& r) { r.headers["X-Seen"] = "t={{token}}"; }, "X-Seen: t=tok\n"},
    };
    for (const Case& c : cases) {
        schema::Request request = echo(c.inject);
        c.adjust(request);
        const std::string body = sent(std::move(request));
        EXPECT_NE(body.find(c.want), std::string::npos) << c.what << "\n" << body;
        // Finding the request's own header is not enough, since a second Authorization in
        // different case could have gone out beside it.
        if (c.what.starts_with("the request's header")) {
            EXPECT_EQ(body.find("Bearer tok"), std::string::npos);
        }
    }
    // The cases place the token in different ways yet share one cache entry, so the placement is
    // not part of what identifies a cached token.
    EXPECT_EQ(resolver->calls, 1);  // one cached token served every send
}

// The emplaced call has no message set, and injection turns it into a JSON object holding only the
// token. prepare receives a copy, so the same request can be altered and tried again without its
// grpc call.
TEST_F(InjectionTest, AGrpcMessageReceivesTheToken) {
    schema::Request request = echo(schema::AuthInject{InjectTarget::Body, "auth.token", "{{token}}"});
    request.protocol = schema::Protocol::Grpc;
    request.grpc.emplace();
    auto prepared = prepare(request);
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->request.grpc->message, R"({"auth":{"token":"tok"}})");

    request.grpc.reset();
    EXPECT_EQ(refusal(request), "auth failed: request 'probe' is gRPC but has no grpc call to inject into");
}

// Each case makes the placement impossible in one way: a body that is not JSON text, a protocol
// with no body, a target without a usable name, or an unknown provider. These checks need only the
// request and the provider entry, so no credential is fetched for a request that could not carry
// it.
TEST_F(InjectionTest, InjectionsThatCannotBePlacedAreRefusedBeforeResolving) {
    const schema::AuthInject body{InjectTarget::Body, "auth.token", "{{token}}"};
    struct Case {
        schema::AuthInject inject;
        std::function<void(schema::Request&)> adjust;
        std::string want;
    };
    // A path of only dots has no segment to name a member, so it is refused just as a blank cookie
    // name is. The last case renames the provider in the request alone, so q has no entry in ctx.
    const std::vector<Case> cases = {
        {body, [](auto& r) { r.body = schema::Body{"", "", schema::BodyKind::Multipart, {}, std::nullopt}; },
         "auth failed: auth provider 'p' injects the token into the JSON body, but request 'probe' has a "
         "multipart/file body — use a header/query/cookie or `variable` target"},
        {body, [](auto& r) { r.body = schema::Body{"", "", schema::BodyKind::File, {}, "a.bin"}; },
         "auth failed: auth provider 'p' injects the token into the JSON body, but request 'probe' has a "
         "multipart/file body — use a header/query/cookie or `variable` target"},
        {body, [](auto& r) { r.protocol = schema::Protocol::Websocket; },
         "auth failed: auth provider 'p' injects the token into the JSON body, but request 'probe' is a WebSocket "
         "session with no body — use a header/query/cookie or `variable` target"},
        {schema::AuthInject{InjectTarget::Body, "..", "{{token}}"}, [](auto&) {},
         "auth failed: auth provider 'p': the body injection needs a name (a JSON path such as `auth.token`)"},
        {schema::AuthInject{InjectTarget::Cookie, " ", "{{token}}"}, [](auto&) {},
         "auth failed: auth provider 'p': the cookie injection needs a name"},
        {body, [](auto& r) { r.auth->provider = "q"; }, "auth failed: unknown auth provider 'q'"},
    };
    for (const Case& c : cases) {
        schema::Request request = echo(c.inject);
        c.adjust(request);
        EXPECT_EQ(refusal(std::move(request)), c.want);
    }
    EXPECT_EQ(resolver->calls, 0);

    // echo replaces only the provider's injection, so the kind set here still holds for the
    // request built below.
    ctx.providers.front().kind = schema::AuthProviderKind::AwsSigV4;
    EXPECT_EQ(refusal(echo(body)),
              "auth failed: auth provider 'p' signs the request with AWS SigV4, which covers the whole request (method, "
              "path, query, headers, body) — it cannot also place a templated credential. Remove the `inject`");
}

TEST_F(InjectionTest, BodyInjectionKeepsWhatIsThereAndRefusesWhatIsNotAnObject) {
    const schema::AuthInject inject{InjectTarget::Body, "auth.token", "{{token}}"};
    const schema::Environment env{"e", {{"token", "tok"}}};
    struct Case {
        std::string body;
        std::string want;  // the new body, or the error
    };
    // In the first case auth.token already exists, so its value 1 and even the odd spacing
    // survive. A string or array parent cannot take a member and is refused, a body of only spaces
    // counts as empty and gets a new object, and 200 nested arrays exceed the limit of 128.
    const std::vector<Case> cases = {
        {"{ \"auth\" : { \"token\": 1 } }", "{ \"auth\" : { \"token\": 1 } }"},
        {R"({"auth":"x"})",
         "auth failed: auth body injection: 'auth' in request 'probe' is a string — cannot set 'auth.token' inside it"},
        {R"({"auth":[1]})",
         "auth failed: auth body injection: 'auth' in request 'probe' is an array — cannot set 'auth.token' inside it"},
        {"[1]", "auth failed: auth body injection needs a JSON object body (request 'probe'), got an array"},
        {"null", "auth failed: auth body injection needs a JSON object body (request 'probe'), got null"},
        {"   ", R"({"auth":{"token":"tok"}})"},
        {std::string(200, '[') + std::string(200, ']'),
         "auth failed: auth body injection needs a JSON body (request 'probe', path 'auth.token'): nesting deeper than "
         "128 levels"},
    };
    for (const Case& c : cases) {
        schema::Request request;
        request.name = "probe";
        request.body = schema::Body::text("application/json", c.body);
        // inject_body edits the request in place and returns an error only when it fails, so one
        // comparison covers both: the error text if there is one, otherwise the resulting content.
        auto failed = auth::inject_body(request, inject, env, false);
        EXPECT_EQ(failed ? failed->display() : request.body->content, c.want) << c.body;
    }

    schema::Request request;
    request.name = "probe";
    request.body = schema::Body::text("", "not json");
    auto failed = auth::inject_body(request, inject, env, false);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->display().starts_with(
        "auth failed: auth body injection needs a JSON body (request 'probe', path 'auth.token'): "));

    request.body = schema::Body::text("", "{}");
    // The body is a valid object this time, so the unfilled {{missing}} is what fails. The error's
    // location names the target and the path, here body and a.
    failed = auth::inject_body(request, schema::AuthInject{InjectTarget::Body, "a", "{{missing}}"}, env, true);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->is<EngineError::UnresolvedVariable>());
    EXPECT_EQ(failed->get_if<EngineError::UnresolvedVariable>()->location, "auth inject body a");
}

TEST_F(InjectionTest, InlineCredentialsReachTheServerWhereTheSchemeSays) {
    using schema::InlineAuthScheme;
    struct Case {
        schema::InlineAuth inline_auth;
        std::string want;
    };
    // Values run in the order scheme, target, name, user, secret name, further secrets. Bearer
    // ignores the target, name and user it is given and uses Authorization. Basic joins user and
    // password with a colon before Base64, so without a user it encodes :s3cret. An API key with
    // no target and a blank name falls back to the X-API-Key header.
    const std::vector<Case> cases = {
        {{InlineAuthScheme::Bearer, InjectTarget::Query, "ignored", "ignored", "api-secret", {}},
         "Authorization: Bearer s3cret\n"},
        {{InlineAuthScheme::Basic, std::nullopt, std::nullopt, "user", "api-secret", {}},
         "Authorization: Basic dXNlcjpzM2NyZXQ=\n"},
        {{InlineAuthScheme::Basic, std::nullopt, std::nullopt, std::nullopt, "api-secret", {}},
         "Authorization: Basic OnMzY3JldA==\n"},
        {{InlineAuthScheme::ApiKey, std::nullopt, " ", std::nullopt, "api-secret", {}}, "X-API-Key: s3cret\n"},
        {{InlineAuthScheme::ApiKey, InjectTarget::Query, "api_key", std::nullopt, "api-secret", {}},
         "GET /echo?api_key=s3cret\n"},
        {{InlineAuthScheme::ApiKey, InjectTarget::Cookie, "sid", std::nullopt, "api-secret", {}}, "Cookie: sid=s3cret\n"},
    };
    for (const Case& c : cases) {
        const std::string body = sent(with_inline(c.inline_auth));
        EXPECT_NE(body.find(c.want), std::string::npos) << c.want << "\n" << body;
    }

    schema::Request into_body = with_inline({InlineAuthScheme::Bearer, std::nullopt, std::nullopt, std::nullopt,
                                             "api-secret", {}});
    into_body.method = schema::HttpMethod::Post;
    // A placement on the request itself replaces the scheme's default one, and {{token}} in its
    // template stands for the secret's value.
    into_body.auth->inject = schema::AuthInject{InjectTarget::Body, "auth.key", "{{token}}"};
    EXPECT_NE(sent(into_body).find(R"({"auth":{"key":"s3cret"}})"), std::string::npos);

    // A user name may read a variable, as an imported command's ${USER} does; the password is the secret.
    schema::Environment env;
    env.variables = {{"who", "user"}};
    auto named = engine::testing::run(
        io, engine->send_with_auth(with_inline({InlineAuthScheme::Basic, std::nullopt, std::nullopt, "{{who}}", "api-secret", {}}),
                                   env, ctx, {}));
    ASSERT_TRUE(named) << named.error().display();
    EXPECT_NE(named->body.find("Authorization: Basic dXNlcjpzM2NyZXQ=\n"), std::string::npos) << named->body;

    // Each further secret fills {{name}} in this request, beside the inline credential.
    schema::Request further = with_inline({InlineAuthScheme::Bearer, std::nullopt, std::nullopt, std::nullopt,
                                           "api-secret", {"cookie-secret"}});
    further.headers["Cookie"] = "sid={{cookie-secret}}";
    // Must be in ctx before the send, since a further secret that cannot be found refuses the
    // request. It stays there for the later sends that also list cookie-secret.
    ctx.secrets->insert_or_assign("cookie-secret", "c00kie");
    const std::string both_sent = sent(further);
    EXPECT_NE(both_sent.find("Cookie: sid=c00kie\n"), std::string::npos) << both_sent;
    EXPECT_NE(both_sent.find("Authorization: Bearer s3cret\n"), std::string::npos) << both_sent;

    // With no credential of its own, the inline auth only fills its further secrets: nothing is
    // placed, and the request's own placement reads the user's {{token}}, not a secret.
    schema::Request only_further = with_inline({InlineAuthScheme::ApiKey, std::nullopt, std::nullopt, std::nullopt, "",
                                                {"cookie-secret"}});
    only_further.headers["Cookie"] = "{{cookie-secret}}";
    auto placed_nowhere = engine::testing::run(io, engine->send_with_auth(only_further, {}, ctx, {}));
    ASSERT_TRUE(placed_nowhere) << placed_nowhere.error().display();
    EXPECT_NE(placed_nowhere->body.find("Cookie: c00kie\n"), std::string::npos) << placed_nowhere->body;
    // X-API-Key is the default header for an API key, so its absence shows that an empty secret
    // name places nothing, not an empty value.
    EXPECT_EQ(placed_nowhere->body.find("X-API-Key"), std::string::npos) << placed_nowhere->body;
    only_further.auth->inject = schema::AuthInject{InjectTarget::Header, "Authorization", "Bearer {{token}}"};
    schema::Environment mine;
    mine.variables = {{"token", "users-own"}};
    auto own_token = engine::testing::run(io, engine->send_with_auth(only_further, mine, ctx, {}));
    ASSERT_TRUE(own_token) << own_token.error().display();
    EXPECT_NE(own_token->body.find("Authorization: Bearer users-own\n"), std::string::npos) << own_token->body;
    EXPECT_NE(own_token->body.find("Cookie: c00kie\n"), std::string::npos) << own_token->body;

    // A named provider wins over inline auth on the same request.
    schema::Request both = with_inline({InlineAuthScheme::ApiKey, std::nullopt, std::nullopt, std::nullopt,
                                        "api-secret", {}});
    // Sets back the name that with_inline cleared, so both sources are present. The provider has
    // no injection at this point, so its token appears as the default Bearer tok, where the inline
    // key would have gone into X-API-Key.
    both.auth->provider = "p";
    EXPECT_NE(sent(both).find("Authorization: Bearer tok\n"), std::string::npos);
}

// A request's own placement, written with its variables, is its credential: when they fill in
// empty it carries none and goes out without the header, as newman sends an empty bearer token.
TEST_F(InjectionTest, AnOwnPlacementThatFillsInEmptyIsLeftOut) {
    // The second and third rows both fill in empty but differ in who wrote the header: a placement
    // is dropped, while a header the request sets itself still goes out with the bare Bearer.
    const struct {
        const char* token;
        const char* placed;  // what the request sends of it
        const char* header = nullptr;  // a header the request sets itself
    } cases[] = {
        {"tok-1", "Authorization: Bearer tok-1\n"},
        {"", nullptr},
        {"", "Authorization: Bearer", "Bearer {{token}}"},
    };
    for (const auto& c : cases) {
        schema::Request request = echo();
        // With the provider cleared and no inline auth, {{token}} can come only from the
        // environment below.
        request.auth->provider.clear();
        request.auth->inject = schema::AuthInject{InjectTarget::Header, "Authorization", "Bearer {{token}}"};
        if (c.header) request.headers["Authorization"] = c.header;
        schema::Environment env;
        env.variables = {{"token", c.token}};
        auto response = engine::testing::run(io, engine->send_with_auth(std::move(request), env, ctx, {}));
        ASSERT_TRUE(response) << response.error().display();
        if (c.placed) EXPECT_NE(response->body.find(c.placed), std::string::npos) << c.token << "\n" << response->body;
        else EXPECT_EQ(response->body.find("Authorization"), std::string::npos) << c.token << "\n" << response->body;
    }
}

// The secret name is checked first, then whether the secret exists, then the target. The first two
// cases also carry the unsupported Body target yet report the earlier problem; once api-secret is
// found, the same target is what gets reported.
TEST_F(InjectionTest, InlineRefusalsComeInTheirOrder) {
    using schema::InlineAuthScheme;
    struct Case {
        schema::InlineAuth inline_auth;
        std::string want;
    };
    // A further secret is looked up like the main one: api-secret exists, so gone is reported. A
    // name shaped like a token gets its own message, because the one for a missing secret would
    // print it back.
    const std::vector<Case> cases = {
        {{InlineAuthScheme::ApiKey, InjectTarget::Body, std::nullopt, std::nullopt, "  ", {}},
         "auth failed: request 'probe' has inline auth with no `valueRef` — name the OS-keychain entry holding the "
         "credential (the value itself is never stored in a collection)"},
        {{InlineAuthScheme::ApiKey, InjectTarget::Body, std::nullopt, std::nullopt, "absent", {}},
         "auth failed: request 'probe': inline auth needs secret 'absent' — add it under Environments → Secrets and "
         "it will be supplied at send time"},
        // A token pasted as the name is not repeated.
        {{InlineAuthScheme::Bearer, std::nullopt, std::nullopt, std::nullopt, "api-secret", {"gone"}},
         "auth failed: request 'probe': inline auth needs secret 'gone' — add it under Environments → Secrets and "
         "it will be supplied at send time"},
        {{InlineAuthScheme::Bearer, std::nullopt, std::nullopt, std::nullopt, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", {}},
         "auth failed: request 'probe': inline auth's secret name holds what looks like the credential itself — store "
         "it as a secret under Environments → Secrets and put its name there instead"},
        {{InlineAuthScheme::ApiKey, InjectTarget::Body, std::nullopt, std::nullopt, "api-secret", {}},
         "auth failed: request 'probe': an inline API key can go in a header, query parameter or cookie — not `Body`. "
         "For a credential inside the body, use an auth provider with `inject.target: body`"},
        {{InlineAuthScheme::ApiKey, InjectTarget::Variable, std::nullopt, std::nullopt, "api-secret", {}},
         "auth failed: request 'probe': an inline API key can go in a header, query parameter or cookie — not "
         "`Variable`. For a credential inside the body, use an auth provider with `inject.target: body`"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(with_inline(c.inline_auth)), c.want);
}

// Assigning through the pointer replaces the fake in place, so the authenticator sees the new
// answers and the count restarts at zero. The first attempt uses stale, the 401 drops it from the
// cache, and the second resolution supplies fresh for the retry.
TEST_F(InjectionTest, ARefusedTokenIsDroppedAndTheRetryGetsAFreshOne) {
    *resolver = FakeResolver({EngineResult<auth::AuthOutcome>(token_outcome("stale")),
                              EngineResult<auth::AuthOutcome>(token_outcome("fresh"))});

    schema::Request request = echo();
    request.url = server.url("/token/401");
    auto response = engine::testing::run(io, engine->send_with_auth(request, {}, ctx, {}));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "welcome");
    ASSERT_TRUE(response->reauth);
    EXPECT_EQ(response->reauth->provider, "p");
    // One resolution per token: had the 401 left stale in the cache, the retry would have reused
    // it and the count would be 1.
    EXPECT_EQ(resolver->calls, 2);

    // Inline credentials are never cached, so never re-sent.
    request = with_inline({schema::InlineAuthScheme::Bearer, std::nullopt, std::nullopt, std::nullopt, "api-secret", {}});
    request.url = server.url("/token/401");
    response = engine::testing::run(io, engine->send_with_auth(request, {}, ctx, {}));
    ASSERT_TRUE(response);
    // A 401 is still a response, not an error, so it reaches the caller as it came, and the empty
    // reauth shows that no renewed attempt was made.
    EXPECT_EQ(response->status, 401);
    EXPECT_FALSE(response->reauth);
}

}  // namespace
