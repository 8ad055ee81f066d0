#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/sha.h>

#include <morvane/engine/auth/oauth.hpp>

#include "auth/oauth_stand_in.hpp"
#include "support/peers.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace morvane;
using namespace morvane::engine;
using namespace std::chrono_literals;
using auth::AuthOutcome;
using auth::oauth::OAuthAuthResolver;
using engine::testing::form_pairs;
using engine::testing::StandInTokenServer;

namespace {

// What a browser, or anything else on this machine, gets back from the listener.
std::string exchange(std::uint16_t port, std::vector<std::string> pieces) {
    // Uses a blocking socket on its own io_context, apart from the fixture's loop. With no pieces
    // to send the connection stays silent, and the call waits until the listener gives up on it.
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return "refused";
    for (const std::string& piece : pieces) {
        asio::write(socket, asio::buffer(piece), ec);
        // The pause makes it likely that the pieces reach the listener as separate reads, so a
        // request line can be cut in two.
        std::this_thread::sleep_for(50ms);
    }
    std::string answer;
    // Reads until the listener closes the connection. The end-of-file this leaves in ec is the
    // expected ending, so ec is not looked at.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

// A listener closes on its own strand after its flow ends, so a test asks until it has.
std::string refused_soon(std::uint16_t port) {
    std::string answer;
    // Asks for at least ten seconds (500 tries, 20 ms apart) and then returns the last answer,
    // which the caller's comparison prints.
    for (int tries = 0; tries < 500; ++tries) {
        answer = exchange(port, {"GET /cb HTTP/1.1\r\n\r\n"});
        if (answer == "refused") break;
        std::this_thread::sleep_for(20ms);
    }
    return answer;
}

std::string query_value(const std::string& url, const std::string& name) {
    // Finds a parameter only when an `&` stands before it, so the first one after `?` is missed.
    // The `=` keeps code_challenge from matching code_challenge_method. The value is returned
    // without percent-decoding.
    const std::size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) return {};
    // The 2 covers `&` and `=`: for "state" the value starts 7 characters after the match. When
    // the parameter is the last one, substr stops at the end of the URL.
    const std::size_t start = at + name.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

class OAuthSignInTest : public ::testing::Test {
protected:
    OAuthSignInTest() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    // The resolver is destroyed while the loop still runs; then the loop is stopped and joined, so
    // io outlives the thread that uses it.
    ~OAuthSignInTest() override {
        resolver.reset();
        work.reset();
        io.stop();
        thread.join();
    }

    template <class T>
    std::future<T> start(asio::awaitable<T> operation) {
        return engine::testing::start_on(io, std::move(operation));
    }

    struct Begun {
        auth::oauth::PendingAuthorization pending;
        std::uint16_t port = 0;
        std::string state;
    };

    Begun begin(std::optional<std::string> sender = std::nullopt) {
        const auth::ResolveContext context{env, secrets, ".", sender, std::nullopt};
        auto pending = start(resolver->begin_authorization(provider, context)).get();
        EXPECT_TRUE(pending) << pending.error().display();
        Begun begun{*pending, 0, query_value(pending->authorizationUrl, "state")};
        const std::string& uri = pending->redirectUri;
        begun.port = static_cast<std::uint16_t>(std::stoi(uri.substr(17, uri.find('/', 17) - 17)));
        return begun;
    }

    std::future<EngineResult<AuthOutcome>> await(const Begun& begun, std::optional<std::string> sender = std::nullopt) {
        // Returns at once with a future, so a test can send the redirect or cancel while the await
        // is outstanding.
        return start(resolver->await_authorization(provider, begun.pending.flowId, std::move(sender)));
    }

    // An await claims its flow on the resolver's thread; what a test does next assumes it has.
    void until_awaited(std::size_t count) {
        for (int tries = 0; tries < 1000 && resolver->awaited_flows() < count; ++tries)
            std::this_thread::sleep_for(10ms);
        // A failed ASSERT returns from this helper only; the calling test carries on with the
        // failure recorded.
        ASSERT_EQ(resolver->awaited_flows(), count);
    }

    // Has to run before begin(), because a flow belongs to the resolver that started it and the
    // earlier resolver is destroyed here.
    void make(auth::oauth::OAuthOptions options) {
        resolver = std::make_unique<OAuthAuthResolver>(std::move(options));
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    // The third option is how long a flow may stay open: 300s shows up as expiresInSecs, and the
    // deadline test sets it to 1s.
    std::unique_ptr<OAuthAuthResolver> resolver =
        std::make_unique<OAuthAuthResolver>(auth::oauth::OAuthOptions{std::nullopt, 30s, 300s, 300ms});
    // The single reply has to serve repeated token requests, as the two rounds on a fixed port
    // rely on.
    StandInTokenServer server{{{200, R"({"access_token":"browser-token","refresh_token":"rt"})"}}};
    schema::Environment env{"sign-in", {}};
    schema::TextMap secrets;
    // server must be declared above this member, as members are initialised in declaration order
    // and the lambda asks for its URL. The authorization URL already has a query, so the flow's
    // parameters have to be joined to it with `&`. The redirect path has no leading slash here and
    // becomes `/cb`.
    schema::AuthProvider provider = [this] {
        schema::AuthProvider p;
        p.name = "idp";
        p.kind = schema::AuthProviderKind::Oauth2;
        schema::OAuthConfig config;
        config.clientId = "app";
        config.authorizationUrl = "https://idp.test/authorize?tenant=t1";
        config.tokenUrl = server.url();
        config.scopes = {"openid", "email"};
        config.redirectPath = "cb";
        config.extraParams = {{"prompt", "login"}, {"access_type", "offline"}};
        p.oauth = config;
        return p;
    }();
};

TEST_F(OAuthSignInTest, ListenerServesUntilTheRedirectThenTheCodeBuysAToken) {
    const Begun begun = begin();
    const std::string& url = begun.pending.authorizationUrl;
    EXPECT_EQ(begun.pending.redirectUri, fmt::format("http://127.0.0.1:{}/cb", begun.port));
    EXPECT_EQ(begun.pending.expiresInSecs, 300u);
    EXPECT_EQ(begun.state.size(), 32u);
    EXPECT_EQ(url.rfind("https://idp.test/authorize?tenant=t1&response_type=code&client_id=app&redirect_uri=", 0), 0u)
        << url;
    EXPECT_NE(url.find("&scope=openid+email&code_challenge="), std::string::npos);
    // The config lists prompt before access_type, yet the URL is expected to have them in
    // alphabetical order.
    EXPECT_NE(url.find("&code_challenge_method=S256&access_type=offline&prompt=login"), std::string::npos);

    // A head that never ends is read up to the limit and no further.
    std::string huge_head = "GET /favicon.ico HTTP/1.1\r\nX-Fill: ";
    // Pads the request to exactly 16384 bytes with no blank line to end it. The path is still read
    // from it and answered with 404.
    huge_head.resize(16384, 'a');
    // Another path gets 404 and a silent connection gets 400, and neither uses up the flow: the
    // real redirect that follows still succeeds.
    EXPECT_EQ(exchange(begun.port, {"GET /favicon.ico HTTP/1.1\r\n\r\n"}).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    const std::string silent = exchange(begun.port, {});
    EXPECT_NE(silent.find("HTTP/1.1 400 Bad Request"), std::string::npos);
    EXPECT_NE(silent.find("That wasn&#39;t a sign-in redirect."), std::string::npos);
    EXPECT_EQ(exchange(begun.port, {huge_head}).rfind("HTTP/1.1 404", 0), 0u);

    // The name `state` is cut between the two pieces, so the listener has to join its reads before
    // it parses.
    const std::string signed_in =
        exchange(begun.port, {"GET /cb?code=the%20code&sta", "te=" + begun.state + " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(signed_in.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(signed_in.find("<title>Signed in · Morvane</title>"), std::string::npos);
    EXPECT_EQ(exchange(begun.port, {"GET /cb?code=again HTTP/1.1\r\n\r\n"}), "refused");

    // The await comes after the redirect has arrived and the listener has closed, so the flow has
    // to hold what the browser brought until someone claims it.
    auto outcome = await(begun).get();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->vars.at("token"), "browser-token");
    EXPECT_EQ(resolver->stored_refresh("idp", std::nullopt), "rt");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    const auto form = form_pairs(seen[0].body);
    ASSERT_EQ(form.size(), 8u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>("grant_type", "authorization_code")));
    // The code arrives as `the%20code` and must reach the token request decoded. The redirect URI
    // must be the one sent to the authorization endpoint, since OAuth has the server compare the
    // two.
    EXPECT_EQ(form[1].second, "the code");
    EXPECT_EQ(form[2].second, begun.pending.redirectUri);
    ASSERT_EQ(form[3].first, "code_verifier");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // PKCE with S256: the base64url form of the verifier's SHA-256 digest must equal the challenge
    // in the browser URL, which ties the token request to the flow that began it.
    SHA256(reinterpret_cast<const unsigned char*>(form[3].second.data()), form[3].second.size(), digest);
    EXPECT_EQ(auth::oauth::base64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest)),
              query_value(url, "code_challenge"));
    EXPECT_EQ(resolver->pending_flows(), 0u);
}

// The listener closes each connection first, so its port lingers after a finished sign-in.
TEST_F(OAuthSignInTest, AFixedRedirectPortServesTheNextSignInAtOnce) {
    const std::uint16_t port = engine::testing::free_loopback_port();
    provider.oauth->redirectPort = port;
    // The second bind comes while connections of the first round may still be in TIME_WAIT, so it
    // depends on the listener being able to reuse the address.
    for (const char* round : {"first", "second"}) {
        const Begun begun = begin();
        ASSERT_EQ(begun.port, port) << round;
        const std::string signed_in =
            exchange(port, {"GET /cb?code=c&state=" + begun.state + " HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(signed_in.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << round;
        auto outcome = await(begun).get();
        ASSERT_TRUE(outcome) << round << ": " << outcome.error().display();
        EXPECT_EQ(outcome->vars.at("token"), "browser-token");
    }
}

struct RefusalCase {
    const char* name;
    std::string target;  // {state} stands for the flow's state
    // Compared as the start of the answer, while page_text may stand anywhere in it and refusal
    // must follow "was refused: " in the error.
    std::string status_line;
    std::string page_text;
    std::string refusal;
};

TEST_F(OAuthSignInTest, DecisiveRedirectsThatRefuse) {
    // State is judged before the error: `error=access_denied` without it is reported as a wrong
    // state, and the named error does not decide the outcome. With the right state an error gets a
    // 200 page. Its description is escaped on the page but kept as plain text in the outcome, and
    // when it is absent the error code fills both places. An empty code counts as none.
    const RefusalCase cases[] = {
        {"wrong state", "/cb?code=c&state=forged", "HTTP/1.1 400 Bad Request", "Sign-in rejected",
         "the authorization response carried the wrong `state` — the sign-in was not the one this app started"},
        {"error without state is not trusted", "/cb?error=access_denied", "HTTP/1.1 400 Bad Request",
         "Sign-in rejected", "the authorization response carried the wrong `state`"},
        {"error with state, markup shown as text",
         "/cb?error=access_denied&error_description=%3Cb%3Enope%3C%2Fb%3E&state={state}", "HTTP/1.1 200 OK",
         "&lt;b&gt;nope&lt;/b&gt;", "access_denied: <b>nope</b>"},
        {"error with state and no description", "/cb?error=temporarily_unavailable&state={state}", "HTTP/1.1 200 OK",
         "temporarily_unavailable", "temporarily_unavailable: temporarily_unavailable"},
        {"empty code", "/cb?code=&state={state}", "HTTP/1.1 400 Bad Request", "No authorization code.",
         "the authorization response carried no `code`"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Begun begun = begin();
        std::string target = c.target;
        // Each case begins its own flow, so the state is known only here. `{state}` is 7
        // characters long, and targets without it are sent as they stand.
        if (auto at = target.find("{state}"); at != std::string::npos) target.replace(at, 7, begun.state);
        auto waiting = await(begun);
        const std::string answer = exchange(begun.port, {"GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"});
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.page_text), std::string::npos) << answer;
        auto outcome = waiting.get();
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error().display().find("sign-in for 'idp' was refused: " + c.refusal), std::string::npos)
            << outcome.error().display();
        EXPECT_EQ(exchange(begun.port, {"GET /cb HTTP/1.1\r\n\r\n"}), "refused");
    }
    // None of the refused redirects may lead to a token request, not even the one that carried a
    // code.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(OAuthSignInTest, CancelEndsAnAwaitedFlowAndClosesItsListener) {
    const Begun begun = begin();
    auto waiting = await(begun);
    // Without this wait the cancel could reach the resolver before the await has claimed the flow,
    // which is a different case.
    until_awaited(1);
    EXPECT_TRUE(resolver->cancel_flow(begun.pending.flowId));
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "auth failed: sign-in for 'idp' was refused: access_denied: Cancelled in Morvane");
    EXPECT_EQ(refused_soon(begun.port), "refused");
    // A cancelled flow's handle is spent, so a second cancel reports false.
    EXPECT_FALSE(resolver->cancel_flow(begun.pending.flowId));
}

TEST_F(OAuthSignInTest, AwaitsAreOnePerFlowAndForItsSender) {
    const Begun begun = begin(std::string("alice"));
    // A wrong sender is turned away without claiming the flow, so alice's await below still finds
    // it.
    auto wrong = await(begun, std::string("bob")).get();
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().display().find("begun for sender 'alice' and cannot be completed for sender 'bob'"),
              std::string::npos);
    auto first = await(begun, std::string("alice"));
    until_awaited(1);
    // The first await holds the claim, so this one must fail without waiting for a redirect; no
    // browser ever comes in this test.
    auto second = await(begun, std::string("alice")).get();
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().display().find("no browser sign-in is pending for handle"), std::string::npos);
    EXPECT_TRUE(resolver->cancel_flow(begun.pending.flowId));
    EXPECT_FALSE(first.get());
}

// A save clears the resolver while the browser is still open: the flow the page awaits goes on.
TEST_F(OAuthSignInTest, AClearEndsOnlyTheFlowsNobodyAwaits) {
    const Begun unawaited = begin();
    const Begun awaited = begin();
    auto waiting = await(awaited);
    until_awaited(1);
    resolver->clear();
    // The one flow left is the awaited one. The other handle is unknown from now on, while this
    // flow still takes its redirect and buys a token.
    EXPECT_EQ(resolver->pending_flows(), 1u);
    EXPECT_EQ(refused_soon(unawaited.port), "refused");
    auto late = await(unawaited).get();
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().display().find("no browser sign-in is pending for handle"), std::string::npos);

    const std::string signed_in =
        exchange(awaited.port, {"GET /cb?code=c1&state=" + awaited.state + " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(signed_in.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << signed_in;
    auto outcome = waiting.get();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->vars.at("token"), "browser-token");
    EXPECT_EQ(resolver->pending_flows(), 0u);
}

TEST_F(OAuthSignInTest, TheTableEndsFlowsAtTheirDeadline) {
    make({std::nullopt, 30s, 1s, 300ms});
    // Begun first, so its one second is over too by the time the awaited flow times out, and a
    // single wait covers both.
    const Begun unawaited = begin();
    const Begun awaited = begin();
    auto outcome = await(awaited).get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(),
              fmt::format("auth failed: sign-in for 'idp' timed out after 1s with no redirect from the browser — the "
                          "authorization server may not accept the redirect URI {}",
                          awaited.pending.redirectUri));
    EXPECT_EQ(resolver->pending_flows(), 0u);
    EXPECT_EQ(refused_soon(unawaited.port), "refused");
}

TEST_F(OAuthSignInTest, WakeUpGoesOnlyToLoopbackHttp) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:1/cb", true},         {"http://localhost:1/cb?x=1", true},
        {"http://[::1]:1/cb", true},             {"http://127.0.0.1.evil.test/cb", false},
        {"https://127.0.0.1:1/cb", false},       {"http://user@127.0.0.1:1/cb", false},
        {"http://evil.test/?h=127.0.0.1", false}, {"not a url", false},
    };
    for (const auto& [uri, sent] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(start(auth::oauth::wake_listener(uri)).get(), sent);
    }
}

TEST_F(OAuthSignInTest, WakeUpEndsAListenerTheTableNoLongerKnows) {
    const Begun begun = begin();
    // Nothing is cancelled here: the flow ends through its own port, and the await receives the
    // refusal of a redirect without state.
    auto waiting = await(begun);
    // The wake-up carries no state, so the listener refuses it, and that refusal still ends it.
    EXPECT_TRUE(start(auth::oauth::wake_listener(begun.pending.redirectUri)).get());
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("wrong `state`"), std::string::npos);
}

}  // namespace
