/*
 * Tests how AWS credentials are resolved from stored secrets or an assumed role, and how they are
 * used to sign requests. `aws_provider` and `sender` build the configuration, the fixture's
 * `resolve` runs one resolution to its end, and `failure` turns the result into text to compare.
 * The last two tests go through a whole `Engine` built with `signing_services`. STS is played by a
 * local `NodePeer` or, for redirects, a `RouteServer`. GoogleTest builds a new fixture for each
 * test, so each starts with its own peer.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include <morvane/engine/auth/aws/credentials.hpp>
#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/engine.hpp>

#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/route_server.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using engine::testing::NodePeer;

namespace {

// The variable `arn` in the form test spells out this value percent-encoded, so the two have to
// change together.
constexpr auto role = "arn:aws:iam::123456789012:role/ReadOnly";

// The configuration holds the names of secrets, not their values: `aws-key` is looked up in the
// map of secrets given to `resolve` or to the send context. `endpoint` directs the STS call to a
// local server.
schema::AuthProvider aws_provider(std::string endpoint, std::vector<schema::AuthSender> senders = {}) {
    schema::AuthProvider provider;
    provider.name = "aws";
    provider.kind = schema::AuthProviderKind::AwsSigV4;
    provider.aws = schema::AwsSigV4Config{"us-west-2", "execute-api", "aws-key", "aws-secret", "aws-token",
                                          std::move(endpoint)};
    provider.secretRefs = {"aws-key", "aws-secret", "aws-token"};
    provider.senders = std::move(senders);
    return provider;
}

schema::AuthSender sender(std::string id, schema::TextMap vars) {
    schema::AuthSender out;
    out.id = std::move(id);
    out.vars = std::move(vars);
    return out;
}

class AwsCredentialsTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a peer that did not start shows up
    // as such and not as a row of connection errors.
    void SetUp() override { ASSERT_TRUE(sts.running()); }

    // The default secrets hold no `aws-token`, so most tests run without a stored session token.
    // `provider.aws` is dereferenced and must be set.
    EngineResult<auth::AuthOutcome> resolve(const schema::AuthProvider& provider,
                                            std::optional<std::string> sender_id = std::nullopt,
                                            schema::TextMap secrets = {{"aws-key", "AKIDBASE"},
                                                                       {"aws-secret", "base-secret"}}) {
        const schema::Environment env;
        const auth::ResolveContext context{env, secrets, ".", std::move(sender_id), std::nullopt};
        const auth::aws::StsOptions options;
        return engine::testing::run(io, auth::aws::resolve_credentials(http, provider, *provider.aws, context, options));
    }

    // An unexpected success becomes the text `resolved`, which appears in the mismatch; `error()`
    // is read only when there is one.
    std::string failure(const schema::AuthProvider& provider, std::optional<std::string> sender_id = std::nullopt) {
        auto outcome = resolve(provider, std::move(sender_id));
        return outcome ? std::string("resolved") : outcome.error().display();
    }

    // An engine's own: STS for the roles, SigV4 for the requests.
    static EngineServices signing_services() {
        auth::AuthResolvers resolvers;
        resolvers.aws = auth::aws::sts_credential_resolver();
        EngineServices services;
        services.authenticator = std::make_shared<auth::CachingAuthenticator>(resolvers);
        services.signer = auth::aws::sigv4_signer();
        return services;
    }

    NodePeer sts{"sts-standin.mjs"};
    // Must be declared before `http`, which is built from its executor; members are also destroyed
    // in reverse order, so the context outlives the protocol object.
    asio::io_context io;
    protocol::http::HttpProtocol http{io.get_executor()};
};

TEST_F(AwsCredentialsTest, BaseCredentialsComeFromTheListedSecrets) {
    // The expected result without a role: the stored keys as they are, with no variables and no
    // expiry.
    const auto base = [](std::optional<std::string> token) {
        return auth::AuthOutcome{{}, std::nullopt, auth::AwsCredentials{"AKIDBASE", "base-secret", std::move(token)}};
    };
    const schema::AuthSender with_role = sender("ci", {{"roleArn", role}});
    struct Case {
        std::string what;
        schema::AuthProvider provider;
        std::optional<std::string> sender;
        schema::TextMap secrets;
        std::string expected;  // the failure, or "" for the base credentials
        std::optional<std::string> token;
    };
    const schema::TextMap keys{{"aws-key", "AKIDBASE"}, {"aws-secret", "base-secret"}};
    const schema::TextMap keys_and_token{{"aws-key", "AKIDBASE"}, {"aws-secret", "base-secret"}, {"aws-token", "t0"}};
    // With two senders and none named, neither role is assumed, whereas
    // `AssumedRolesFollowTheStsReplies` shows that a single sender is used without being named. An
    // empty `roleArn` also means the base credentials. The last case has both an unknown sender
    // and no secrets, which fixes the order of the checks.
    const std::vector<Case> cases = {
        {"no session token stored", aws_provider(sts.origin()), {}, keys, "", std::nullopt},
        {"session token stored", aws_provider(sts.origin()), {}, keys_and_token, "", "t0"},
        {"two senders, none named", aws_provider(sts.origin(), {with_role, sender("qa", {{"roleArn", role}})}), {}, keys,
         "", std::nullopt},
        {"named sender with an empty role", aws_provider(sts.origin(), {sender("ci", {{"roleArn", ""}})}), "ci", keys, "",
         std::nullopt},
        {"access key missing", aws_provider(sts.origin()), {}, {{"aws-secret", "base-secret"}},
         "auth failed: AWS provider 'aws' needs secret 'aws-key' (access key id)", std::nullopt},
        {"secret key missing", aws_provider(sts.origin()), {}, {{"aws-key", "AKIDBASE"}},
         "auth failed: AWS provider 'aws' needs secret 'aws-secret' (secret access key)", std::nullopt},
        {"unknown sender", aws_provider(sts.origin()), "nobody", keys,
         "auth failed: AWS provider 'aws' has no sender 'nobody' — add it, or send with no sender to use the base "
         "credentials",
         std::nullopt},
        {"the missing key is reported before the sender", aws_provider(sts.origin()), "nobody", {},
         "auth failed: AWS provider 'aws' needs secret 'aws-key' (access key id)", std::nullopt},
    };
    for (const Case& c : cases) {
        auto outcome = resolve(c.provider, c.sender, c.secrets);
        if (c.expected.empty()) {
            // Must be an assertion that stops the test, since the next line dereferences the
            // outcome.
            ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().display();
            EXPECT_EQ(*outcome, base(c.token)) << c.what;
        } else {
            EXPECT_EQ(outcome ? std::string("resolved") : outcome.error().display(), c.expected) << c.what;
        }
    }
}

// The stand-in refuses any form but that of role ReadOnly for sender "ci" and echoes it back,
// after checking the call's signature.
TEST_F(AwsCredentialsTest, TheAssumeRoleFormCarriesTheSendersVariables) {
    // The refusal quotes the form it received, so comparing the whole message checks each field,
    // its encoding and its order. The sender here is not `ci`, so even the cases with the accepted
    // role are refused.
    const std::string prefix = "auth failed: AWS provider 'aws': STS AssumeRole returned 400 Bad Request: unexpected form "
                               "Action=AssumeRole&Version=2011-06-15&RoleArn=";
    const std::string arn = "arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FReadOnly";
    // The duration cases show which values are taken: `900` and `+900` give 900, while `15m`, `
    // 900` and `-1` fall back to 3600. An empty `sessionName` is sent as it is and does not bring
    // back the default, an empty `externalId` is left out, and `region` does not appear in the
    // form. A space is encoded as `%20`, not as `+`.
    const std::vector<std::pair<schema::TextMap, std::string>> cases = {
        {{{"roleArn", "arn:aws:iam::1:role/a b"}}, "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fa%20b&RoleSessionName=morvane-QA-user-1&DurationSeconds=3600"},
        {{{"roleArn", role}, {"durationSeconds", "900"}}, arn + "&RoleSessionName=morvane-QA-user-1&DurationSeconds=900"},
        {{{"roleArn", role}, {"durationSeconds", "+900"}}, arn + "&RoleSessionName=morvane-QA-user-1&DurationSeconds=900"},
        {{{"roleArn", role}, {"durationSeconds", "15m"}}, arn + "&RoleSessionName=morvane-QA-user-1&DurationSeconds=3600"},
        {{{"roleArn", role}, {"durationSeconds", " 900"}}, arn + "&RoleSessionName=morvane-QA-user-1&DurationSeconds=3600"},
        {{{"roleArn", role}, {"durationSeconds", "-1"}}, arn + "&RoleSessionName=morvane-QA-user-1&DurationSeconds=3600"},
        {{{"roleArn", role}, {"sessionName", ""}}, arn + "&RoleSessionName=&DurationSeconds=3600"},
        {{{"roleArn", role}, {"externalId", "ext-1"}}, arn + "&RoleSessionName=morvane-QA-user-1&DurationSeconds=3600&ExternalId=ext-1"},
        {{{"roleArn", role}, {"externalId", ""}, {"region", "eu-west-1"}}, arn + "&RoleSessionName=morvane-QA-user-1&DurationSeconds=3600"},
    };
    for (const auto& [vars, form] : cases) {
        // The sender's id has a space and a slash, so the default session name also shows the
        // cleaning: `QA user/1` becomes `morvane-QA-user-1`.
        EXPECT_EQ(failure(aws_provider(sts.origin(), {sender("QA user/1", vars)}), "QA user/1"), prefix + form);
    }
}

TEST_F(AwsCredentialsTest, SessionNamesAndReplyFieldsAreReadAsStsNeedsThem) {
    EXPECT_EQ(auth::aws::sanitize_session_name("QA user/1"), "QA-user-1");
    // `é` is two bytes in UTF-8 but yields one dash, so replacement goes by character; the
    // punctuation after it is kept.
    EXPECT_EQ(auth::aws::sanitize_session_name("é+=,.@-_"), "-+=,.@-_");
    // 60 characters are cut to 40.
    EXPECT_EQ(auth::aws::sanitize_session_name(std::string(60, 'x')), std::string(40, 'x'));
    // The field is found below another element, and the blanks and newlines around its value are
    // trimmed.
    EXPECT_EQ(auth::aws::xml_field("<a><K>\n  v  \n</K></a>", "K"), "v");
    EXPECT_EQ(auth::aws::xml_field("<K>v", "K"), std::nullopt);
    // Only a bare opening tag counts: with an attribute in it the field is not found, just as when
    // the closing tag is missing.
    EXPECT_EQ(auth::aws::xml_field("<K a=\"1\">v</K>", "K"), std::nullopt);
}

// The stand-in answers in turn: success, no SessionToken, a shorter Expiration, 403, 500.
TEST_F(AwsCredentialsTest, AssumedRolesFollowTheStsReplies) {
    // Each call that reaches the peer uses up the next of its replies, so adding, removing or
    // reordering a call shifts all expectations after it.
    const schema::AuthProvider provider = aws_provider(sts.origin(), {sender("ci", {{"roleArn", role}})});
    const auto seconds_left = [](const auth::AuthOutcome& outcome) {
        // Reads `expires_at` without a check, so it may only be given the outcome of an assumed
        // role; base credentials have no expiry.
        return std::chrono::duration_cast<std::chrono::seconds>(*outcome.expires_at - auth::Clock::now()).count();
    };

    auto assumed = resolve(provider);
    ASSERT_TRUE(assumed) << assumed.error().display();
    EXPECT_EQ(assumed->aws, (auth::AwsCredentials{"ASIAISSUED1", "issued-secret-1", "session-token-1"}));
    // 3570 is 30 seconds short of the 3600 that the form asks for by default. The tolerance of 5
    // allows for the time that passes between the reply and this line.
    EXPECT_NEAR(seconds_left(*assumed), 3570, 5);
    EXPECT_TRUE(assumed->vars.empty());

    // A reply that lacks the token is a failure; the keys in it are not used without one.
    EXPECT_EQ(failure(provider), "auth failed: AWS provider 'aws': STS AssumeRole response had no <SessionToken>");

    // Names the only sender, where the first call left it out; both ways lead to its role.
    auto shorter = resolve(provider, "ci");
    ASSERT_TRUE(shorter) << shorter.error().display();
    EXPECT_NEAR(seconds_left(*shorter), 570, 5);

    EXPECT_EQ(failure(provider), "auth failed: AWS provider 'aws': STS AssumeRole returned 403 Forbidden: User is not "
                                 "authorized to perform: sts:AssumeRole");
    EXPECT_EQ(failure(provider), "auth failed: AWS provider 'aws': STS AssumeRole returned 500 Internal Server Error: "
                                 "internal failure");
    // Nothing listens at this origin, so the peer's sequence is not touched. Only the start of the
    // message is compared, because the rest is the connection error's own text; `rfind` with
    // position 0 returns 0 exactly when the text begins with the prefix.
    EXPECT_EQ(failure(aws_provider(engine::testing::TestServer::closed_origin(), {sender("ci", {{"roleArn", role}})}))
                  .rfind("auth failed: STS AssumeRole request failed: ", 0),
              0u);
}

// Through the engine: the role's keys sign the request, which the stand-in's echo verifies.
TEST_F(AwsCredentialsTest, ASignedSendWithAnAssumedRoleVerifiesAtTheServer) {
    Engine engine(io.get_executor(), signing_services());
    SendCtx ctx;
    ctx.providers = {aws_provider(sts.origin(), {sender("ci", {{"roleArn", role}})})};
    ctx.secrets = schema::TextMap{{"aws-key", "AKIDBASE"}, {"aws-secret", "base-secret"}};

    schema::Request request;
    request.name = "signed";
    request.method = schema::HttpMethod::Post;
    // The request is built from what SigV4 has to bring into canonical form: a space in the path,
    // query parameters out of order, a further parameter with a slash, and a header with repeated
    // blanks. A difference between what is signed and what is sent would make the check at the
    // server fail.
    request.url = sts.origin() + "/items/a b?b=2&a=1";
    request.query = {{"c", "x/y"}};
    request.headers = {{"Content-Type", "application/json"}, {"X-Spaced", " a  b "}};
    request.body = schema::Body{};
    request.body->content = R"({"n":1})";
    request.auth.emplace();
    // No sender is named, so the provider's only one, `ci`, supplies the role.
    request.auth->provider = "aws";
    auto response = engine::testing::run(io, engine.send_with_auth(request, {}, ctx, {}));
    ASSERT_TRUE(response) << response.error().display();
    const auto echoed = nlohmann::json::parse(response->body);
    EXPECT_TRUE(echoed["verified"].get<bool>()) << response->body;
    // This token comes from the first STS reply, so the request was signed with the role's
    // credentials and not with the stored ones.
    EXPECT_EQ(echoed["securityToken"], "session-token-1");
}

// A 307 keeps the method and the body, and without care the signed headers too: the session
// token must stay behind with the signature, for the STS call as for a signed send.
TEST_F(AwsCredentialsTest, TheSessionTokenNeverFollowsARedirectToAnotherOrigin) {
    // The redirect needs the second origin's address, which is known only once the server exists,
    // yet the handler is passed to its constructor. The promise carries it over, and the future is
    // shared because the handler reads it on each request, while a plain future can be read once.
    std::promise<std::string> other_origin;
    std::shared_future<std::string> other = other_origin.get_future().share();
    engine::testing::RouteServer server(
        [other](const std::string& target) { return engine::testing::RouteReply{307, "", other.get() + target, {}}; },
        [](const std::string&) { return engine::testing::RouteReply{403, "<Message>elsewhere</Message>", {}, {}}; });
    // Has to come before the first request, since the handler waits in `get()` until the value is
    // set.
    other_origin.set_value(server.other_origin());

    Engine engine(io.get_executor(), signing_services());

    struct Case {
        std::string what;
        std::vector<schema::AuthSender> senders;  // a role makes the send call STS first
        std::string path;
        std::string outcome;  // the reply's status, or the failure
    };
    // In the first case the STS call itself is redirected and fails, so the send to `/items` never
    // takes place. The second has no sender and signs with the stored keys; its 403 is an ordinary
    // response, compared by status.
    const std::vector<Case> cases = {
        {"STS call", {sender("ci", {{"roleArn", role}})}, "/sts",
         "auth failed: AWS provider 'aws': STS AssumeRole returned 403 Forbidden: elsewhere"},
        {"signed send", {}, "/items", "403"},
    };
    // The server's list of requests grows over both cases, so this marks where the current one
    // begins: 0 for the first, 2 for the second.
    std::size_t before = 0;
    for (const Case& c : cases) {
        SendCtx ctx;
        ctx.providers = {aws_provider(server.url("/sts"), c.senders)};
        ctx.secrets = schema::TextMap{{"aws-key", "AKIDBASE"}, {"aws-secret", "base-secret"}, {"aws-token", "t0"}};
        schema::Request request;
        request.name = "signed";
        request.method = schema::HttpMethod::Post;
        request.url = server.url("/items");
        request.body = schema::Body::text("application/json", "{}");
        request.auth.emplace();
        request.auth->provider = "aws";
        const auto response = engine::testing::run(io, engine.send_with_auth(request, {}, ctx, {}));
        EXPECT_EQ(response ? std::to_string(response->status) : response.error().display(), c.outcome) << c.what;
        const auto seen = server.seen();
        // Exactly two requests per case, the original and the one that followed the redirect. A
        // retry, or a send after the failed STS call, would break the count.
        ASSERT_EQ(seen.size(), before + 2) << c.what;
        const engine::testing::SeenRequest& asked = seen[before];
        const engine::testing::SeenRequest& followed = seen[before + 1];
        before = seen.size();
        EXPECT_FALSE(asked.other) << c.what;
        EXPECT_EQ(asked.target, c.path) << c.what;
        // Shows that the token was sent to the first origin at all; without this, its absence
        // after the redirect would prove nothing.
        EXPECT_EQ(asked.security_token, "t0") << c.what;
        // The redirect must really have been followed to the other origin, or the empty headers
        // below would say nothing about it.
        EXPECT_TRUE(followed.other) << c.what;
        EXPECT_EQ(followed.target, c.path) << c.what;
        EXPECT_EQ(followed.authorization, "") << c.what;
        EXPECT_EQ(followed.security_token, "") << c.what;
    }
}

}  // namespace
