/*
 * Exercises how a token is obtained from Clerk, either by signing in as one of the provider's
 * users or by minting for a fixed session, against a Node peer that answers for both the Backend
 * and the Frontend API. Tests resolve a provider with a config and compare the token's claims or
 * the error text, and often the exact requests the peer logged. Sign-ins are kept in the fixture's
 * ClerkSessions, so a later call can skip steps unless the test clears it. Reading the log
 * consumes it, so the place of each read matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>

#include "auth/clerk.hpp"
#include "support/engine_doubles.hpp"
#include "support/fetch.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using engine::testing::NodePeer;
using schema::Json;

namespace {

constexpr auto clerk_secret_key = "sk_test_standin";

// The claims of the stand-in's JWTs.
Json claims_of(const std::string& jwt) {
    // A JWT is three base64url pieces joined by dots; the middle one holds the claims, and the
    // signature is left unread.
    const std::size_t first = jwt.find('.');
    std::string piece = jwt.substr(first + 1, jwt.find('.', first + 1) - first - 1);
    // EVP_DecodeBlock takes the standard alphabet in groups of four characters, so the two URL
    // characters are mapped back and the padding is restored.
    for (char& c : piece) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (piece.size() % 4 != 0) piece += '=';
    std::string out(piece.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    // The count includes a zero byte for each "=", which the loop below removes: 8 characters
    // ending in "==" report 6 bytes, of which 4 are real. A decoding error gives -1, which leaves
    // `out` empty and makes Json::parse throw.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    while (!out.empty() && out.back() == '\0') out.pop_back();  // the padding's bytes
    return Json::parse(out);
}

schema::AuthSender clerk_sender(std::string id) {
    schema::AuthSender out;
    out.id = std::move(id);
    return out;
}

class ClerkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(clerk.running()); }

    schema::TextMap config(schema::TextMap extra = {}) {
        schema::TextMap out{{"apiUrl", clerk.origin() + "/backend"}, {"frontendApi", clerk.origin() + "/frontend"}};
        // An extra entry replaces the default of the same key, so a test can point apiUrl
        // elsewhere. Leaving a key out takes an erase on the returned map.
        for (auto& [key, value] : extra) out.insert_or_assign(key, value);
        return out;
    }

    schema::AuthProvider provider(std::vector<std::string> senders = {"user_alice", "user_bob"}) {
        schema::AuthProvider out;
        out.name = "clerk";
        out.kind = schema::AuthProviderKind::Integration;
        out.integration = schema::AuthIntegration::Clerk;
        for (auto& id : senders) out.senders.push_back(clerk_sender(id));
        return out;
    }

    EngineResult<auth::AuthOutcome> resolve(const schema::AuthProvider& p, const schema::TextMap& cfg,
                                            std::optional<std::string> sender_id = std::nullopt,
                                            std::optional<std::string> org = std::nullopt,
                                            schema::TextMap secrets = {{"CLERK_SECRET_KEY", clerk_secret_key}}) {
        const schema::Environment env;
        const auth::ResolveContext context{env, secrets, ".", std::move(sender_id), std::move(org)};
        const auth::integration::Cfg substituted(cfg, env);
        // The same `sessions` goes into each call, which is how one call's sign-in serves the
        // next. The locals above stay alive for the whole run, since it hands back the finished
        // result.
        return engine::testing::run(io, auth::integration::clerk(http, p, substituted, context, options, sessions));
    }

    // The token's claims, or the failure's display text.
    Json minted(const schema::AuthProvider& p, const schema::TextMap& cfg,
                std::optional<std::string> sender_id = std::nullopt, std::optional<std::string> org = std::nullopt) {
        auto outcome = resolve(p, cfg, std::move(sender_id), std::move(org));
        // Failures come back as a JSON string and claims as an object. Indexing a string by key
        // throws, so minted(...)["sid"] fails its test when the mint is refused.
        if (!outcome) return outcome.error().display();
        EXPECT_EQ(outcome->vars.size(), 1u);
        return claims_of(outcome->vars.at("token"));
    }

    Json get(const std::string& path) {
        engine::testing::Fetch fetch(clerk.origin() + path);
        curl_easy_perform(fetch.easy);
        return Json::parse(fetch.body);
    }

    void mode(const std::string& query) { get("/__mode?" + query); }

    // The API requests the stand-in saw since the last call, one line each.
    std::vector<std::string> requests() {
        const Json log = get("/__log");
        std::vector<std::string> lines;
        // The peer returns its whole log each time, and seen_ marks how far earlier calls have
        // read. A call whose result is ignored therefore drops what came before, which lets a test
        // look at one step by itself.
        for (std::size_t i = seen_; i < log.size(); ++i) {
            const Json& r = log[i];
            std::string line = fmt::format("{} {}", r["method"].get<std::string>(), r["url"].get<std::string>());
            // Parts are added when present, so a line without "authorization=" also shows that the
            // header was not sent.
            if (!r["authorization"].is_null()) line += " authorization=" + r["authorization"].get<std::string>();
            if (!r["cookie"].is_null()) line += " cookie=" + r["cookie"].get<std::string>();
            if (!r["contentType"].is_null()) line += " type=" + r["contentType"].get<std::string>();
            if (!r["body"].get<std::string>().empty()) line += " body=" + r["body"].get<std::string>();
            lines.push_back(std::move(line));
        }
        seen_ = log.size();
        return lines;
    }

    NodePeer clerk{"clerk-standin.mjs"};
    asio::io_context io;
    auth::integration::Options options;
    auth::integration::Http http{std::nullopt, std::chrono::seconds(30)};
    auth::clerk::ClerkSessions sessions;

private:
    std::size_t seen_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(ClerkTest, ImpersonationRedeemsASignInTokenAndMintsForTheActiveOrganization) {
    // Taken before the call to bracket the expiry, which must lie between 20 seconds after this
    // moment and 20 seconds after the check.
    const auto before = std::chrono::steady_clock::now();
    auto outcome = resolve(provider(), config({{"template", "backend api"}}), "user_alice", "org_acme");
    ASSERT_TRUE(outcome) << outcome.error().display();
    // The peer numbers what it issues with one counter: ticket_1, dvb_2, client_3 together with
    // sess_3, then the token with n 4. The touch in between takes no number.
    EXPECT_EQ(claims_of(outcome->vars.at("token")),
              Json::parse(R"({"sub":"user_alice","sid":"sess_3","n":4,"org_id":"org_acme","template":"backend api"})"));
    ASSERT_TRUE(outcome->expires_at);
    EXPECT_GE(*outcome->expires_at, before + std::chrono::seconds(20));
    EXPECT_LE(*outcome->expires_at, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(outcome->aws);
    // The touch has to come before the mint, as it makes org_acme the active organization that the
    // token then names. The Secret Key goes to the Backend API alone; after the sign-in the
    // Frontend API requests carry client_3 instead. The space in the template name is sent as "+".
    EXPECT_EQ(requests(), (Lines{
        R"(POST /backend/v1/sign_in_tokens authorization=Bearer sk_test_standin type=application/json body={"user_id":"user_alice"})",
        "POST /frontend/v1/dev_browser",
        "POST /frontend/v1/client/sign_ins?__clerk_db_jwt=dvb_2 type=application/x-www-form-urlencoded "
        "body=strategy=ticket&ticket=ticket_1",
        "POST /frontend/v1/client/sessions/sess_3/touch?__clerk_db_jwt=dvb_2 authorization=client_3 "
        "cookie=__client=client_3 type=application/x-www-form-urlencoded body=active_organization_id=org_acme",
        "POST /frontend/v1/client/sessions/sess_3/tokens?__clerk_db_jwt=dvb_2&template=backend+api "
        "authorization=client_3 cookie=__client=client_3",
    }));
}

TEST_F(ClerkTest, TheSessionMintsLaterTokensUntilClerkRefusesItOrTheCacheIsCleared) {
    const auto p = provider();
    const auto cfg = config();
    ASSERT_EQ(minted(p, cfg, "user_bob")["sid"], "sess_3");
    // Drops the sign-in's requests, so the next check shows that the cached session needs a single
    // one.
    requests();

    // This second mint takes number 5. The sign-in for user_alice then uses 6 for its ticket and 7
    // for the dev browser, which is why her session is sess_8.
    EXPECT_EQ(minted(p, cfg, "user_bob")["sid"], "sess_3");
    EXPECT_EQ(requests(), (Lines{"POST /frontend/v1/client/sessions/sess_3/tokens?__clerk_db_jwt=dvb_2 "
                                 "authorization=client_3 cookie=__client=client_3"}));

    // Another organisation is another session; the first one stays.
    EXPECT_EQ(minted(p, cfg, "user_alice", "org_acme")["sid"], "sess_8");
    EXPECT_EQ(minted(p, cfg, "user_bob")["sid"], "sess_3");
    // One entry is for user_bob without an organization, the other for user_alice in org_acme.
    EXPECT_EQ(sessions.size(), 2u);
    requests();

    // A signed-out session is refused, so the next token comes from a new sign-in.
    get("/__end-sessions");
    const Json again = minted(p, cfg, "user_bob");
    EXPECT_EQ(again["sub"], "user_bob");
    EXPECT_NE(again["sid"], "sess_3");
    const Lines refused = requests();
    // The cached session costs one refused request, and the four of a new sign-in without an
    // organization follow. The caller sees just the new token.
    ASSERT_EQ(refused.size(), 5u);
    EXPECT_TRUE(refused[0].starts_with("POST /frontend/v1/client/sessions/sess_3/tokens")) << refused[0];
    EXPECT_TRUE(refused[1].starts_with("POST /backend/v1/sign_in_tokens")) << refused[1];

    sessions.clear();
    EXPECT_EQ(sessions.size(), 0u);
    ASSERT_FALSE(minted(p, cfg, "user_bob").is_string());
    EXPECT_EQ(requests().size(), 4u);  // ticket, dev browser, exchange, token
}

TEST_F(ClerkTest, TheClientIsKnownByItsCookieWhenClerkGivesNoAuthorizationHeader) {
    mode("clientHeader=0");
    EXPECT_EQ(minted(provider(), config(), "user_alice", "org_globex")["org_id"], "org_globex");
    const Lines seen = requests();
    // Choosing an organization adds the touch to the four requests of a plain sign-in.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3], "POST /frontend/v1/client/sessions/sess_3/touch?__clerk_db_jwt=dvb_2 cookie=__client=client_3 "
                       "type=application/x-www-form-urlencoded body=active_organization_id=org_globex");
    EXPECT_EQ(seen[4], "POST /frontend/v1/client/sessions/sess_3/tokens?__clerk_db_jwt=dvb_2 cookie=__client=client_3");
}

TEST_F(ClerkTest, TheDevBrowserTokenIsTakenWhereverClerkPutsItAndIsOptional) {
    struct Case {
        std::string mode;
        bool carried;  // by the later Frontend API requests
    };
    const std::vector<Case> cases = {{"top", true}, {"jwt", true}, {"nested", true}, {"404", false}, {"none", false}};
    for (const Case& c : cases) {
        // Without this the second case would mint from the cached session and not ask for a dev
        // browser token.
        sessions.clear();
        mode("devBrowser=" + c.mode);
        requests();
        const Json claims = minted(provider(), config());
        EXPECT_EQ(claims["sub"], "user_alice") << c.mode << ": " << claims;
        const Lines seen = requests();
        ASSERT_EQ(seen.size(), 4u) << c.mode;
        // These are the exchange and the mint. The config has no template, so without a dev
        // browser token there must be no "?" at all; the second check would catch an empty
        // parameter left behind.
        for (const std::string& line : {seen[2], seen[3]}) {
            EXPECT_EQ(line.find("?__clerk_db_jwt=dvb_") != std::string::npos, c.carried) << line;
            EXPECT_EQ(line.find('?') != std::string::npos, c.carried) << line;
        }
    }
}

TEST_F(ClerkTest, TheUserIsTheListedSenderTheDefaultUserOrTheFirstSender) {
    const auto claims_sub = [&](const schema::AuthProvider& p, const schema::TextMap& cfg,
                                std::optional<std::string> sender_id) {
        sessions.clear();
        const Json claims = minted(p, cfg, std::move(sender_id));
        return claims.is_string() ? claims.get<std::string>() : claims["sub"].get<std::string>();
    };
    EXPECT_EQ(claims_sub(provider(), config(), "user_bob"), "user_bob");
    EXPECT_EQ(claims_sub(provider(), config({{"userId", "user_carol"}}), std::nullopt), "user_carol");
    // user_carol is not among the senders; being config.userId is enough to be accepted.
    EXPECT_EQ(claims_sub(provider(), config({{"userId", "user_carol"}}), "user_carol"), "user_carol");
    // An empty userId counts as unset, so the first sender is taken.
    EXPECT_EQ(claims_sub(provider(), config({{"userId", ""}}), std::nullopt), "user_alice");
    // Senders win over a fixed session.
    EXPECT_EQ(claims_sub(provider({"user_bob"}), config({{"sessionId", "sess_unknown"}}), std::nullopt), "user_bob");
    // Empties the log, so the check after the refusal sees that call alone.
    requests();

    // Anyone else is refused before a request: the Secret Key could impersonate every user.
    EXPECT_EQ(claims_sub(provider(), config({{"userId", "user_carol"}}), "user_eve"),
              "auth failed: Clerk provider 'clerk' does not list sender 'user_eve' — add it to the provider's senders "
              "(or set it as config.userId) to impersonate it");
    EXPECT_EQ(requests(), Lines{});
}

TEST_F(ClerkTest, WithoutApiUrlTheBackendApiIsTheOneTheResolverWasBuiltWith) {
    // The trailing slash must go when the path is joined: the request below reads /backend/v1 with
    // a single slash.
    options.clerk_api = clerk.origin() + "/backend/";
    schema::TextMap cfg = config();
    cfg.erase("apiUrl");
    EXPECT_EQ(minted(provider(), cfg)["sub"], "user_alice");
    EXPECT_TRUE(requests().front().starts_with("POST /backend/v1/sign_in_tokens "));
}

TEST_F(ClerkTest, SettingsAreCheckedBeforeAnyRequest) {
    struct Case {
        std::string what;
        schema::AuthProvider provider;
        schema::TextMap config;
        std::optional<std::string> org;
        schema::TextMap secrets;
        std::string expected;
    };
    // A usable secret, so the cases that hold it fail on the setting under test. In the clerk-key
    // case it is present under its default name, but secretKeyRef asks for another one and there
    // is no falling back.
    const schema::TextMap key{{"CLERK_SECRET_KEY", clerk_secret_key}};
    schema::TextMap no_frontend = config();
    no_frontend.erase("frontendApi");
    const std::vector<Case> cases = {
        {"no secret", provider(), config(), {}, {{"OTHER", clerk_secret_key}},
         "auth failed: provider 'clerk' needs secret 'CLERK_SECRET_KEY'"},
        {"named secret missing", provider(), config({{"secretKeyRef", "clerk-key"}}), {}, key,
         "auth failed: provider 'clerk' needs secret 'clerk-key'"},
        {"no frontend", provider(), no_frontend, {}, key,
         "auth failed: Clerk provider 'clerk' needs config.frontendApi (from your Publishable Key)"},
        {"empty frontend", provider(), config({{"frontendApi", ""}}), {}, key,
         "auth failed: Clerk provider 'clerk' needs config.frontendApi (from your Publishable Key)"},
        {"nobody", provider({}), config(), {}, key,
         "auth failed: Clerk provider 'clerk' has no senders — Fetch senders and add at least one (or set "
         "config.sessionId)"},
        {"fixed session and organisation", provider({}), config({{"sessionId", "sess_1"}}), "org_acme", key,
         "auth failed: Clerk provider 'clerk' mints for a fixed config.sessionId, which cannot switch to organization "
         "'org_acme' — add senders (impersonation) to choose an organization"},
    };
    for (const Case& c : cases) {
        auto outcome = resolve(c.provider, c.config, std::nullopt, c.org, c.secrets);
        EXPECT_EQ(outcome ? std::string("resolved") : outcome.error().display(), c.expected) << c.what;
    }
    EXPECT_EQ(requests(), Lines{});
}

TEST_F(ClerkTest, AFixedSessionMintsThroughTheBackendApiAlone) {
    // Signs in first to get a session the peer knows; its sid then serves as the fixed one.
    const Json first = minted(provider(), config(), "user_alice");
    ASSERT_FALSE(first.is_string()) << first;
    requests();

    const auto fixed = config({{"sessionId", first["sid"].get<std::string>()},
                               {"apiUrl", clerk.origin() + "/backend//"}});
    // The provider has no senders, because a sender would win over sessionId. Ticket, dev browser
    // and exchange all fall away, and both trailing slashes of apiUrl are dropped.
    EXPECT_EQ(minted(provider({}), fixed)["sid"], first["sid"]);
    EXPECT_EQ(requests(), Lines{"POST /backend/v1/sessions/sess_3/tokens authorization=Bearer sk_test_standin"});

    // A session id from the document stays one path segment.
    EXPECT_EQ(minted(provider({}), config({{"sessionId", "sess_3/../x"}})),
              R"(auth failed: Clerk API returned 404 Not Found: {"errors":[{"code":"resource_not_found","message":"resource not found"}]})");
    EXPECT_EQ(requests(), Lines{"POST /backend/v1/sessions/sess_3%2F..%2Fx/tokens authorization=Bearer sk_test_standin"});
}

TEST_F(ClerkTest, ClerkRefusalsNameTheStepAndQuoteTheReply) {
    // user_missing is listed, so the refusal comes from the peer and not from the sender check.
    auto p = provider({"user_missing", "user_bob"});
    EXPECT_EQ(minted(p, config(), "user_missing"),
              "auth failed: Clerk sign_in_tokens returned 404 Not Found: "
              R"({"errors":[{"code":"resource_not_found","message":"resource not found"}]})");
    EXPECT_EQ(minted(p, config({{"frontendApi", clerk.origin() + "/frontend///"}}), "user_bob", "org_acme"),
              "auth failed: Clerk could not make 'org_acme' the active organization for user_bob (403 Forbidden): "
              R"({"errors":[{"code":"not_a_member","message":"not a member"}]} — is the user a member? )"
              "(list_senders with includeOrgs shows their orgs)");
    EXPECT_EQ(minted(p, config(), "user_bob", "org_bare")["org_id"], "org_bare");
    EXPECT_EQ(sessions.size(), 1u);  // a failed sign-in keeps nothing
    // No session is cached for user_bob without an organization, so this call has to ask for a
    // sign-in token and meets the wrong base path.
    EXPECT_EQ(minted(p, config({{"apiUrl", clerk.origin() + "/nowhere"}}), "user_bob"),
              "auth failed: Clerk sign_in_tokens returned 404 Not Found: "
              R"({"errors":[{"code":"resource_not_found","message":"resource not found"}]})");
    EXPECT_EQ(minted(p, config({{"apiUrl", engine::testing::TestServer::closed_origin()}}), "user_bob").get<std::string>().rfind(
                  "auth failed: Clerk sign-in token request: ", 0),
              0u);
}

TEST_F(ClerkTest, TheSignInExchangeGivesTheSessionAtTheTopOrInsideItsResponse) {
    mode("sessionAt=top");
    EXPECT_EQ(minted(provider(), config())["sid"], "sess_3");
    // The first session would otherwise be reused, and the bad sign-in reply would not be
    // requested.
    sessions.clear();
    mode("sessionAt=bad");
    const Json failed = minted(provider(), config());
    ASSERT_TRUE(failed.is_string()) << failed;
    EXPECT_TRUE(failed.get<std::string>().starts_with(
        R"(auth failed: Clerk sign_ins had no created_session_id: {"response":{"object":"sign_in_attempt",)"))
        << failed;
}

}  // namespace
