#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/auth/integration/listings.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/engine.hpp>

#include "auth/oauth_stand_in.hpp"
#include "support/peers.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using auth::integration::Cfg;
using engine::testing::StandInTokenServer;
using schema::AuthIntegration;
using Reply = StandInTokenServer::Reply;

namespace {

schema::AuthProvider integration(std::string name, AuthIntegration service, schema::TextMap config,
                                 std::vector<schema::AuthSender> senders = {}) {
    schema::AuthProvider p;
    p.name = std::move(name);
    p.kind = schema::AuthProviderKind::Integration;
    p.integration = service;
    p.config = std::move(config);
    p.senders = std::move(senders);
    // A provider is handed only the secrets it lists: these list each one their fields name, as
    // the provider form saves them, and the services' default names.
    p.secretRefs = {"CLIENT_SECRET", "PASSWORD"};
    for (const auto& [key, value] : p.config)
        if (key.ends_with("Ref")) p.secretRefs.push_back(value);
    for (const schema::AuthSender& s : p.senders)
        if (s.secretRef) p.secretRefs.push_back(*s.secretRef);
    return p;
}

schema::AuthSender sender(std::string id, std::optional<std::string> secret_ref = {}, schema::TextMap vars = {}) {
    schema::AuthSender s;
    s.id = std::move(id);
    s.secretRef = std::move(secret_ref);
    s.vars = std::move(vars);
    return s;
}

long seconds_ahead(const std::optional<auth::Clock::time_point>& at) {
    if (!at) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(*at - auth::Clock::now() + std::chrono::milliseconds(500))
            .count());
}

// Integration providers resolved through a real authenticator whose resolver is given `options`.
class IntegrationTest : public ::testing::Test {
protected:
    IntegrationTest() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~IntegrationTest() override {
        work.reset();
        io.stop();
        thread.join();
    }

    EngineResult<auth::AuthOutcome> resolve(const schema::AuthProvider& provider,
                                            std::optional<std::string> sender = {},
                                            std::optional<std::string> org = {}, schema::TextMap env = {}) {
        auth::AuthResolvers resolvers;
        resolvers.integration = std::make_shared<auth::integration::IntegrationAuthResolver>(options);
        auth::CachingAuthenticator authenticator(resolvers);
        SendCtx sources;
        sources.providers = {provider};
        sources.secrets = secrets;
        const schema::Environment environment{"e", std::move(env)};
        return run(authenticator.resolve_for(provider, environment, sources, std::move(sender), std::move(org)));
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        return engine::testing::start_on(io, std::move(operation)).get();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    auth::integration::Options options;
    schema::TextMap secrets;
};

std::string base64url_decode(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    return out;
}

std::string token_or_error(const EngineResult<auth::AuthOutcome>& outcome) {
    return outcome ? outcome->vars.at("token") : outcome.error().display();
}

}  // namespace

TEST(IntegrationConfigTest, ValuesTakeEnvironmentVariablesLiterallyInNameOrder) {
    const schema::Environment env{"e", {{"a", "{{b}}"}, {"b", "B"}, {"c", "{{a}}"}, {"tenant", "acme"}}};
    const std::pair<std::string, std::string> cases[] = {
        {"{{tenant}}-admin", "acme-admin"},
        {"{{ tenant }}", "{{ tenant }}"},
        {"{{nobody}}", "{{nobody}}"},
        {"{{$guid}}", "{{$guid}}"},
        {"{{a}}", "B"},      // brought in by a, replaced later by b
        {"{{c}}", "{{a}}"},  // brought in by c, after a was applied
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(auth::integration::substitute(text, env), want) << text;

    const Cfg cfg({{"grant", ""}, {"realm", "{{tenant}}"}}, env);
    EXPECT_EQ(cfg.get("grant"), std::nullopt);
    EXPECT_EQ(cfg.get("realm"), "acme");
    EXPECT_EQ(cfg.get("missing"), std::nullopt);
}

TEST(IntegrationConfigTest, SenderCredentialsFollowTheSenderThenConfigOrder) {
    const schema::Environment env{"e", {}};
    const schema::TextMap secrets{{"PASSWORD", "default-pw"}, {"own", "own-pw"}, {"shared", "shared-pw"}};
    struct Case {
        std::string label;
        std::vector<schema::AuthSender> senders;
        schema::TextMap config;
        std::optional<std::string> chosen;
        std::string want;  // login/password or the message
    };
    const std::vector<Case> cases = {
        {"chosen sender with both vars logs in by email",
         {sender("u1", "own", {{"username", "user1"}, {"email", "u1@x"}})}, {}, "u1", "u1@x/own-pw"},
        {"username when no email", {sender("u1", {}, {{"username", "user1"}})}, {}, "u1", "user1/default-pw"},
        {"an empty email var is used as it is", {sender("u1", {}, {{"email", ""}})}, {}, "u1", "/default-pw"},
        {"first sender by default", {sender("first"), sender("second")}, {}, {}, "first/default-pw"},
        {"userId before the senders", {sender("first")}, {{"userId", "cfg"}}, {}, "cfg/default-pw"},
        {"an unknown id logs in as itself with passwordRef", {sender("first")}, {{"passwordRef", "shared"}}, "who",
         "who/shared-pw"},
        {"email when nothing else", {}, {{"email", "e@x"}}, {}, "e@x/default-pw"},
        {"no sender at all", {}, {}, {},
         "auth failed: Keycloak provider 'p' has no sender — add a sender (email + password) or set config.email"},
        {"missing password secret", {sender("u1", "absent")}, {}, {},
         "auth failed: Keycloak provider 'p' needs secret 'absent' (password for u1)"},
    };
    for (const Case& c : cases) {
        const schema::AuthProvider provider = integration("p", AuthIntegration::Keycloak, c.config, c.senders);
        const Cfg cfg(provider.config, env);
        const auth::ResolveContext context{env, secrets, ".", c.chosen, std::nullopt};
        auto got = auth::integration::sender_credentials(provider, cfg, context, "Keycloak");
        EXPECT_EQ(got ? got->first + "/" + got->second : got.error().display(), c.want) << c.label;
    }
}

TEST(IntegrationConfigTest, TokenRepliesGiveTheTokenAndTheirLifetime) {
    struct Case {
        std::string reply;
        std::string want;  // token or message
        long ahead;        // -1: no expiry
    };
    const std::vector<Case> cases = {
        {R"({"access_token":"t","expires_in":3600})", "t", 3570},
        {R"({"access_token":"t","expires_in":10})", "t", 1},
        {R"({"access_token":"t","expires_in":3599.5})", "t", -1},
        {R"({"access_token":"t","expires_in":-5})", "t", -1},
        {R"({"access_token":"t","expires_in":"60"})", "t", -1},
        {R"({"access_token":"t","expires_in":18446744073709551615})", "t", -1},
        {R"({"access_token":7})", "auth failed: provider 'p': no `access_token` in token response", 0},
        {R"({"token":"t"})", "auth failed: provider 'p': no `access_token` in token response", 0},
        {"<html>", "auth failed: token response was not JSON: ", 0},
    };
    for (const Case& c : cases) {
        auto got = auth::integration::outcome_from_json(c.reply, "access_token", "p");
        if (!got) {
            EXPECT_TRUE(got.error().display().starts_with(c.want)) << got.error().display();
            continue;
        }
        EXPECT_EQ(got->vars, (schema::TextMap{{"token", c.want}})) << c.reply;
        EXPECT_EQ(seconds_ahead(got->expires_at), c.ahead) << c.reply;
    }
    EXPECT_EQ(auth::integration::firebase_body({{"email", "e"}, {"returnSecureToken", true}}, "t1"),
              R"({"email":"e","returnSecureToken":true,"tenantId":"t1"})");
}

TEST_F(IntegrationTest, ConfigurationFaultsAreReportedBeforeAnythingIsSent) {
    StandInTokenServer server({Reply{200, R"({"access_token":"t"})"}});
    const std::string url = server.url("/");
    struct Case {
        schema::AuthProvider provider;
        std::optional<std::string> org;
        std::string want;
    };
    schema::AuthProvider bare = integration("bare", AuthIntegration::Keycloak, {});
    bare.integration.reset();
    const std::vector<Case> cases = {
        {bare, {}, "auth failed: integration provider 'bare' has no `integration` set"},
        {integration("k", AuthIntegration::Keycloak, {{"realm", "r"}}), {}, "auth failed: provider 'k' needs config.baseUrl"},
        {integration("k", AuthIntegration::Keycloak, {{"baseUrl", url}}), {}, "auth failed: provider 'k' needs config.realm"},
        {integration("a", AuthIntegration::Auth0, {}), {},
         "auth failed: Auth0 provider 'a' needs config.domain (e.g. your-tenant.eu.auth0.com)"},
        {integration("k", AuthIntegration::Keycloak, {{"tokenUrl", url}, {"clientSecretRef", "NOPE"}}), {},
         "auth failed: provider 'k' needs secret 'NOPE'"},
        {integration("s", AuthIntegration::Supabase, {}), {},
         "auth failed: Supabase provider 's' needs config.projectUrl (e.g. https://your-project.supabase.co)"},
        {integration("s", AuthIntegration::Supabase, {{"projectUrl", url}}), {},
         "auth failed: Supabase provider 's' needs config.anonKey"},
        {integration("s", AuthIntegration::Supabase, {{"projectUrl", url}, {"anonKey", "anon"}}, {sender("u")}), "acme",
         "auth failed: Supabase provider 's' has no organization concept, so org 'acme' cannot be chosen — pick the "
         "tenant with a sender, or with a header/query on the request"},
        {integration("f", AuthIntegration::Firebase, {{"baseUrl", url}}), {},
         "auth failed: Firebase provider 'f' needs config.apiKey"},
        {integration("f", AuthIntegration::Firebase, {{"baseUrl", url}, {"apiKey", "k"}}), {},
         "auth failed: Firebase provider 'f' has no sender — add a sender (email + password) or set config.email"},
    };
    for (const Case& c : cases) EXPECT_EQ(token_or_error(resolve(c.provider, {}, c.org)), c.want);
    EXPECT_TRUE(server.seen().empty());
}

// Keycloak's token route on a real OAuth server, reached through baseUrl and realm.
TEST_F(IntegrationTest, KeycloakClientCredentialsAtTheRealmTokenRoute) {
    engine::testing::NodePeer peer("idp-token-server.mjs", {"/realms/demo/protocol/openid-connect/token"});
    if (!peer.running()) GTEST_SKIP() << "the OAuth peer did not start";
    secrets = {{"kc-secret", "machine-secret"}};
    const auto provider = integration("kc", AuthIntegration::Keycloak,
                                      {{"baseUrl", peer.origin() + "//"}, {"realm", "{{realm}}"}, {"clientId", "machine"},
                                       {"clientSecretRef", "kc-secret"}, {"scope", "api:read"}});
    auto outcome = resolve(provider, {}, {}, {{"realm", "demo"}});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_GT(outcome->vars.at("token").size(), 20u);
    EXPECT_EQ(seconds_ahead(outcome->expires_at), 570);

    secrets = {{"CLIENT_SECRET", "wrong"}};
    const auto refused = integration("kc", AuthIntegration::Keycloak,
                                     {{"baseUrl", peer.origin()}, {"realm", "demo"}, {"clientId", "machine"}});
    const std::string message = token_or_error(resolve(refused));
    EXPECT_TRUE(message.starts_with("auth failed: token endpoint returned 401 Unauthorized: {")) << message;
    EXPECT_NE(message.find("invalid_client"), std::string::npos) << message;
}

// Auth0 is https only: its URLs are built from the domain, and the test authority is trusted.
class Auth0Test : public IntegrationTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificates.made);
        peer = std::make_unique<engine::testing::NodePeer>(
            "idp-token-server.mjs", std::vector<std::string>{"/oauth/token", certificates.server_cert,
                                                             certificates.server_key});
        if (!peer->running()) GTEST_SKIP() << "the OAuth peer did not start";
        options.ca_file = certificates.ca;
        domain = fmt::format("127.0.0.1:{}/", peer->port());
    }

    engine::testing::ScratchDir dir;
    engine::testing::TestCertificates certificates{dir};
    std::unique_ptr<engine::testing::NodePeer> peer;
    std::string domain;
};

TEST_F(Auth0Test, ClientCredentialsAtTheTenantTokenRoute) {
    secrets = {{"CLIENT_SECRET", "machine-secret"}};
    const auto provider = integration("a0", AuthIntegration::Auth0, {{"domain", domain}, {"clientId", "machine"}});
    auto outcome = resolve(provider);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_GT(outcome->vars.at("token").size(), 20u);

    options.ca_file.reset();  // the system's authorities do not know the test one
    const std::string untrusted = token_or_error(resolve(provider));
    EXPECT_TRUE(untrusted.starts_with("auth failed: token request failed: ")) << untrusted;
}

TEST_F(IntegrationTest, TokenFormsCarryTheirFieldsInOrder) {
    StandInTokenServer server({Reply{200, R"({"access_token":"t","expires_in":60})"}});
    secrets = {{"CLIENT_SECRET", "cs"}, {"own", "pw1"}, {"named", "ns"}};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string label;
        schema::AuthProvider provider;
        std::optional<std::string> org;
        std::string target;
        Pairs form;
    };
    const schema::TextMap every = {{"tokenUrl", server.url("/custom")}, {"grant", "password"}, {"clientId", "cid"},
                                   {"scope", "openid"}, {"audience", "api"}};
    const std::vector<Case> cases = {
        {"Auth0 password grant with every key",
         integration("a0", AuthIntegration::Auth0, every, {sender("u1", "own", {{"email", "u1@x"}})}), "acme",
         "/custom",
         {{"grant_type", "password"}, {"client_id", "cid"}, {"scope", "openid"}, {"organization", "acme"},
          {"audience", "api"}, {"client_secret", "cs"}, {"username", "u1@x"}, {"password", "pw1"}}},
        {"Keycloak organisation joins the scope",
         integration("kc", AuthIntegration::Keycloak,
                     {{"baseUrl", server.url("/")}, {"realm", "my realm/x"}, {"scope", "openid"},
                      {"clientSecretRef", "named"}}),
         "acme", "/realms/my%20realm%2Fx/protocol/openid-connect/token",
         {{"grant_type", "client_credentials"}, {"scope", "openid organization:acme"}, {"client_secret", "ns"}}},
        {"Keycloak organisation alone", integration("kc", AuthIntegration::Keycloak, {{"tokenUrl", server.url("/t")}}),
         "acme", "/t", {{"grant_type", "client_credentials"}, {"scope", "organization:acme"}, {"client_secret", "cs"}}},
        {"another grant is sent as written, without a login",
         integration("kc", AuthIntegration::Keycloak, {{"tokenUrl", server.url("/t")}, {"grant", "urn:x:custom"}},
                     {sender("u1", "own")}),
         {}, "/t", {{"grant_type", "urn:x:custom"}, {"client_secret", "cs"}}},
    };
    for (const Case& c : cases) {
        const std::size_t before = server.seen().size();
        EXPECT_EQ(token_or_error(resolve(c.provider, {}, c.org)), "t") << c.label;
        ASSERT_EQ(server.seen().size(), before + 1) << c.label;
        const auto seen = server.seen().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, c.target) << c.label;
        EXPECT_EQ(seen.headers.at("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(engine::testing::form_pairs(seen.body), c.form) << c.label;
    }

    secrets.clear();  // a public client sends no secret
    EXPECT_EQ(token_or_error(resolve(integration("kc", AuthIntegration::Keycloak, {{"tokenUrl", server.url("/t")}}))),
              "t");
    EXPECT_EQ(engine::testing::form_pairs(server.seen().back().body), (Pairs{{"grant_type", "client_credentials"}}));
}

TEST_F(IntegrationTest, SupabaseSignsInWithTheSendersPassword) {
    StandInTokenServer server({Reply{200, R"({"access_token":"sb-token","expires_in":3600})"},
                               Reply{400, R"({"error":"invalid_grant"})"}});
    secrets = {{"PASSWORD", "pw"}};
    const auto provider = integration("sb", AuthIntegration::Supabase,
                                      {{"projectUrl", server.url("//")}, {"anonKey", "anon-{{env}}"}},
                                      {sender("ann", {}, {{"email", "ann@x"}})});
    auto outcome = resolve(provider, {}, {}, {{"env", "dev"}});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->vars, (schema::TextMap{{"token", "sb-token"}}));
    EXPECT_EQ(seconds_ahead(outcome->expires_at), 3570);
    const auto seen = server.seen().at(0);
    EXPECT_EQ(seen.target, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(seen.headers.at("apikey"), "anon-dev");
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_EQ(seen.body, R"({"email":"ann@x","password":"pw"})");

    EXPECT_EQ(token_or_error(resolve(provider)), R"(auth failed: Supabase returned 400 Bad Request: {"error":"invalid_grant"})");
}

// Services that echo the request in their refusals: no secret it carried reaches the message,
// however the reply spells it.
TEST_F(IntegrationTest, RefusalsNeverQuoteTheSecretsTheRequestCarried) {
    const std::string client_secret = "s3:cr et&x", password = "p@ss \"w0rd\"";
    secrets = {{"kc-secret", client_secret}, {"PASSWORD", password}};
    StandInTokenServer server({Reply{401, R"({"error":"invalid_client","error_description":"rejected {request}"})"},
                               Reply{403, "Wrong email or password: " + password, "text/plain"},
                               Reply{400, R"({"msg":"bad credentials","sent":{request}})"},
                               Reply{400, R"({"error":{"message":"INVALID_PASSWORD","request":{request}}})"}});
    const std::string url = server.url("/t");
    const std::pair<schema::AuthProvider, std::string> cases[] = {
        {integration("kc", AuthIntegration::Keycloak, {{"tokenUrl", url}, {"clientSecretRef", "kc-secret"}}),
         "auth failed: token endpoint returned 401 Unauthorized: "},
        {integration("a0", AuthIntegration::Auth0, {{"tokenUrl", url}, {"grant", "password"}, {"clientSecretRef", "kc-secret"}},
                     {sender("ann", {}, {{"email", "ann@x"}})}),
         "auth failed: token endpoint returned 403 Forbidden: Wrong email or password: •••"},
        {integration("sb", AuthIntegration::Supabase, {{"projectUrl", url}, {"anonKey", "anon"}},
                     {sender("ann", {}, {{"email", "ann@x"}})}),
         "auth failed: Supabase returned 400 Bad Request: "},
        {integration("f", AuthIntegration::Firebase, {{"baseUrl", url}, {"apiKey", "k"}},
                     {sender("ann", {}, {{"email", "ann@x"}})}),
         "auth failed: Firebase returned 400 Bad Request: "},
    };
    std::vector<std::string> spellings;
    for (const std::string& secret : {client_secret, password}) {
        spellings.push_back(secret);
        spellings.push_back(auth::oauth::form_encode({{"", secret}}).substr(1));
        spellings.push_back(nlohmann::json(secret).dump());
    }
    spellings.insert(spellings.end(), {"s3", "w0rd"});
    for (const auto& [provider, want] : cases) {
        const std::string message = token_or_error(resolve(provider));
        EXPECT_TRUE(message.starts_with(want)) << message;
        EXPECT_NE(message.find("•••"), std::string::npos) << message;
        for (const std::string& spelling : spellings) {
            EXPECT_EQ(message.find(spelling), std::string::npos) << spelling << " in " << message;
        }
    }
    EXPECT_EQ(server.seen().size(), 4u);
}

TEST_F(IntegrationTest, TransportFailuresNameTheirService) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(engine::testing::free_loopback_port());
    secrets = {{"PASSWORD", "pw"}};
    const std::pair<schema::AuthProvider, std::string> cases[] = {
        {integration("k", AuthIntegration::Keycloak, {{"tokenUrl", closed}}), "auth failed: token request failed: "},
        {integration("s", AuthIntegration::Supabase, {{"projectUrl", closed}, {"anonKey", "a"}}, {sender("u")}),
         "auth failed: Supabase sign-in failed: "},
        {integration("f", AuthIntegration::Firebase, {{"baseUrl", closed}, {"apiKey", "a"}}, {sender("u")}),
         "auth failed: Firebase sign-in failed: "},
    };
    for (const auto& [provider, want] : cases) {
        const std::string message = token_or_error(resolve(provider));
        EXPECT_TRUE(message.starts_with(want)) << message;
    }
}

// The Identity Toolkit and Google's token endpoint, verifying what a service account signs.
class FirebaseTest : public IntegrationTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys_made);
        if (!peer.running()) GTEST_SKIP() << "the Google stand-in did not start";
        options.identity_toolkit_origin = peer.origin();
        options.google_token_url = peer.origin() + "/token";
        nlohmann::ordered_json key_file = {{"type", "service_account"},
                                           {"project_id", "demo proj/1"},
                                           {"private_key_id", "k1"},
                                           {"private_key", engine::testing::read_text(dir.file("key.pem"))},
                                           {"client_email", "sa@demo.iam.gserviceaccount.com"}};
        account_json = key_file.dump();
    }

    engine::testing::ScratchDir dir;
    bool keys_made = engine::testing::run_command(
        fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{0}/key.pem' 2>/dev/null && "
                    "openssl pkey -in '{0}/key.pem' -pubout -out '{0}/public.pem'",
                    dir.path().string()));
    engine::testing::NodePeer peer{"google-standin.mjs", {dir.file("public.pem"), "web+key", "demo proj/1"}};
    std::string account_json;
};

TEST_F(FirebaseTest, SignInByPasswordOrByCustomToken) {
    struct Case {
        std::string label;
        std::vector<schema::AuthSender> senders;
        bool account_secret;
        std::optional<std::string> org;
        std::string want_claims;  // of the stand-in's idToken
        long ahead;
    };
    const std::vector<Case> cases = {
        {"a sender without its own secret signs in by custom token", {sender("u1")}, true, {},
         R"({"sub":"u1","tenant":null})", 3570},  // a numeric expiresIn counts as none
        {"with a tenant", {sender("u1")}, true, "t-1", R"({"sub":"u1","tenant":"t-1"})", 3570},
        {"a sender with its own secret uses its password", {sender("u1", "own", {{"email", "u1@x"}})}, true, {},
         R"({"sub":"u1@x","tenant":null})", 570},
        {"no service-account secret falls back to the password", {sender("u1", {}, {{"email", "u1@x"}})}, false,
         "t-2", R"({"sub":"u1@x","tenant":"t-2"})", 570},
    };
    for (const Case& c : cases) {
        secrets = {{"own", "pw-u1@x"}, {"PASSWORD", "pw-u1@x"}};
        if (c.account_secret) secrets.emplace("SA", account_json);
        const auto provider = integration("fb", AuthIntegration::Firebase,
                                          {{"apiKey", "web+key"}, {"serviceAccountRef", "SA"}}, c.senders);
        auto outcome = resolve(provider, {}, c.org);
        ASSERT_TRUE(outcome) << c.label << ": " << outcome.error().display();
        const std::string token = outcome->vars.at("token");
        const std::string payload = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
        EXPECT_EQ(nlohmann::ordered_json::parse(base64url_decode(payload)),
                  nlohmann::ordered_json::parse(c.want_claims))
            << c.label;
        EXPECT_EQ(seconds_ahead(outcome->expires_at), c.ahead) << c.label;
    }

    secrets = {{"PASSWORD", "wrong"}};
    const auto provider = integration("fb", AuthIntegration::Firebase, {{"apiKey", "web+key"}, {"email", "e@x"}});
    EXPECT_EQ(token_or_error(resolve(provider)),
              R"(auth failed: Firebase returned 400 Bad Request: {"error":{"message":"INVALID_PASSWORD"}})");
}

TEST_F(FirebaseTest, AccountsAreListedAcrossPagesWhoseTokensNeedEncoding) {
    auto account = auth::ServiceAccount::parse(account_json);
    ASSERT_TRUE(account);
    auto users = run(auth::firebase::list_users(*account, options));
    ASSERT_TRUE(users) << users.error().display();
    std::vector<std::string> listed;
    for (const auto& user : *users) listed.push_back(fmt::format("{}|{}|{}", user.id, user.label, user.email.value_or("-")));
    EXPECT_EQ(listed, (std::vector<std::string>{"u1|ann@example.test|ann@example.test", "u2|Bob|-", "u3|u3|-",
                                                "u4|dee@example.test|dee@example.test"}));

    auth::integration::Options elsewhere = options;
    elsewhere.google_token_url = peer.origin() + "/token/other";  // the assertion's audience no longer matches
    auto refused = run(auth::firebase::list_users(*account, elsewhere));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("auth failed: Google token endpoint returned 404 Not Found"))
        << refused.error().display();

    account->project_id = "other";
    auto unconfigured = run(auth::firebase::list_users(*account, options));
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().display(),
              "auth failed: Firebase project 'other' has no Authentication configuration — open the Firebase console → "
              "Authentication → Get started (enable a sign-in method), and check the service account belongs to the "
              "same project");
}

TEST_F(IntegrationTest, SupabaseAdminListsTheFirstPage) {
    StandInTokenServer server(
        {Reply{200, R"({"users":[{"id":"1","email":"a@x"},{"id":"2"},{"id":"3","email":""},{"email":7},{"id":""}]})"},
         Reply{200, R"({"aud":"x"})"}, Reply{401, R"({"msg":"bad jwt"})"}});
    auto users = run(auth::supabase::list_users(server.url("//"), "srk", options));
    ASSERT_TRUE(users) << users.error().display();
    std::vector<std::string> ids;
    for (const auto& user : *users) ids.push_back(user.id + "=" + user.label);
    EXPECT_EQ(ids, (std::vector<std::string>{"a@x=a@x", "2=2", "3=3", "="}));
    const auto seen = server.seen().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/auth/v1/admin/users");
    EXPECT_EQ(seen.headers.at("apikey"), "srk");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer srk");

    auto empty = run(auth::supabase::list_users(server.url(""), "srk", options));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto refused = run(auth::supabase::list_users(server.url(""), "srk", options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), R"(auth failed: Supabase admin returned 401 Unauthorized: {"msg":"bad jwt"})");
}

// A listing refused with a body that echoes the key, carries a session JWT and runs to
// megabytes is quoted masked and cut.
TEST_F(IntegrationTest, AListingRefusalQuotesNoSecretAndNoWholeBody) {
    const std::string key = "srk-echoed-4711";
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzaWQiOiJzZXNzXzEifQ.c2lnbmF0dXJl";
    const std::string body = R"({"msg":"bad key )" + key + R"(","echo":"Authorization: Bearer )" + key +
                             R"(","last_active_token":{"jwt":")" + jwt + R"("},"pad":")" + std::string(5 << 20, 'x') +
                             R"("})";
    StandInTokenServer server({Reply{401, body}});
    auto refused = run(auth::supabase::list_users(server.url(""), key, options));
    ASSERT_FALSE(refused);
    const std::string message = refused.error().display();
    EXPECT_TRUE(message.starts_with(R"(auth failed: Supabase admin returned 401 Unauthorized: {"msg":"bad key •••",)"
                                    R"("echo":"Authorization: Bearer •••","last_active_token":{"jwt":"•••"},"pad":"xx)"))
        << message.substr(0, 300);
    EXPECT_EQ(message.find(key), std::string::npos);
    EXPECT_EQ(message.find("eyJ"), std::string::npos);
    EXPECT_LT(message.size(), 1000u);
}

TEST_F(Auth0Test, ManagementUsersListTheFirstPage) {
    for (const char* token : {"mgmt-array", "mgmt-object"}) {
        auto users = run(auth::auth0::list_users(domain, token, options));
        ASSERT_TRUE(users) << users.error().message;
        std::vector<std::string> listed;
        for (const auto& user : *users) listed.push_back(user.id + "=" + user.label);
        EXPECT_EQ(listed, (std::vector<std::string>{"ann@example.test=Ann", "auth0|2=auth0|2",
                                                    "cy@example.test=cy@example.test"}))
            << token;
    }
    auto refused = run(auth::auth0::list_users(domain, "stale", options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              R"(Auth0 Management API returned 401 Unauthorized: {"statusCode":401,"error":"Unauthorized","message":"Invalid token"})");
}
