#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <morvane/engine/protocol/http/http_protocol.hpp>

#include "support/encodings.hpp"
#include "support/peers.hpp"
#include "support/run_send.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol;
using morvane::engine::testing::TestServer;
namespace engine_testing = morvane::engine::testing;

namespace {

std::string form_encoded(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

class HttpSendTest : public ::testing::Test {
protected:
    schema::Request get(std::string path) {
        schema::Request request;
        request.name = "probe";
        request.url = server.url(path);
        return request;
    }

    engine_testing::SendResult send(schema::Request request, http::PlacedCredentials placed = {}) {
        auto settings = protocol.unlayered(request.settings);
        return *engine_testing::run_send(io, protocol.send_with(std::move(request), std::move(settings), {}, std::move(placed)));
    }

    EngineResponse sent(schema::Request request, http::PlacedCredentials placed = {}) {
        auto result = send(std::move(request), std::move(placed));
        if (!result) ADD_FAILURE() << result.error().display();
        return result ? std::move(result).value() : EngineResponse{};
    }

    static schema::SendSettings redirects(bool follow, std::optional<std::uint32_t> max = std::nullopt) {
        schema::SendSettings s;
        s.followRedirects = follow;
        s.maxRedirects = max;
        return s;
    }

    TestServer server;
    asio::io_context io;
    http::HttpProtocol protocol{io.get_executor()};
};

}  // namespace

TEST_F(HttpSendTest, PlainGetGivesStatusHeadersBodyTimingsAndTheSentRequest) {
    auto request = get("/hello");
    auto response = sent(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    EXPECT_FALSE(response.body_bytes);
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
    EXPECT_TRUE(response.redirects.empty());
    ASSERT_TRUE(response.timings);
    // A literal address needs no lookup; a new connection was opened.
    EXPECT_FALSE(response.timings->dnsMs);
    EXPECT_TRUE(response.timings->connectMs);
    EXPECT_EQ(response.duration_ms, response.timings->totalMs);
    EXPECT_EQ(response.sent_request, request);

    auto again = sent(get("/hello"));
    EXPECT_FALSE(again.timings->connectMs) << "the pooled connection is reused";
    EXPECT_EQ(server.connections(), 1u);
}

// Each send keeps its state to its end while others are in flight, the later ones in memory the
// earlier ones gave back, also with the runtime running them on several threads at once.
TEST_F(HttpSendTest, SendsInFlightTogetherEachGetTheirOwnAnswer) {
    constexpr int senders = 12;
    constexpr int sends_each = 3;
    std::vector<std::optional<engine_testing::SendResult>> results(senders * sends_each);
    auto in_turn = [&](int sender) -> asio::awaitable<void> {
        for (int k = 0; k < sends_each; ++k) {
            const int n = sender * sends_each + k;
            auto request = get(fmt::format("/echo?n={}", n));
            auto settings = protocol.unlayered(request.settings);
            results[n] = co_await protocol.send_with(std::move(request), std::move(settings), {}, {});
        }
    };
    for (int sender = 0; sender < senders; ++sender) asio::co_spawn(io, in_turn(sender), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    io.run();
    for (std::thread& thread : threads) thread.join();
    io.restart();
    for (int n = 0; n < senders * sends_each; ++n) {
        ASSERT_TRUE(results[n] && *results[n]) << n;
        const EngineResponse& response = results[n]->value();
        EXPECT_TRUE(response.body.starts_with(fmt::format("GET /echo?n={}\n", n))) << response.body;
        ASSERT_TRUE(response.sent_request) << n;
        EXPECT_EQ(response.sent_request->url, server.url(fmt::format("/echo?n={}", n)));
    }
}

TEST_F(HttpSendTest, ANewConnectionToANamedHostCountsItsLookupAndOneToAnAddressDoesNot) {
    const std::string port = server.origin().substr(server.origin().rfind(':'));
    const struct {
        std::string url;
        bool looked_up;
    } cases[] = {
        {"http://localhost" + port + "/hello", true},
        {"http://user:pw@localhost" + port + "/hello?next=http://127.0.0.1/", true},
        {"http://127.1" + port + "/hello", false},
        {"http://u@127.0.0.1" + port + "/hello#x", false},
    };
    for (const auto& c : cases) {
        http::HttpProtocol fresh{io.get_executor()};
        schema::Request request;
        request.url = c.url;
        auto settings = fresh.unlayered(request.settings);
        auto result = *engine_testing::run_send(io, fresh.send_with(std::move(request), std::move(settings), {}, {}));
        ASSERT_TRUE(result) << c.url << ": " << result.error().display();
        ASSERT_TRUE(result->timings && result->timings->connectMs) << c.url;
        EXPECT_EQ(result->timings->dnsMs.has_value(), c.looked_up) << c.url;
    }
}

TEST_F(HttpSendTest, NonSuccessStatusIsAResponseNotAFailure) {
    EXPECT_EQ(sent(get("/status/503")).status, 503);
}

TEST_F(HttpSendTest, MethodsQueryAndHeadersGoOnTheWire) {
    struct Case { schema::HttpMethod method; const char* line; };
    const Case cases[] = {
        {schema::HttpMethod::Get, "GET "}, {schema::HttpMethod::Put, "PUT "}, {schema::HttpMethod::Patch, "PATCH "},
        {schema::HttpMethod::Delete, "DELETE "}, {schema::HttpMethod::Options, "OPTIONS "}, {schema::HttpMethod::Post, "POST "},
    };
    for (const auto& c : cases) {
        auto request = get("/echo?x=1#frag");
        request.method = c.method;
        request.query = {{"a b", "c&d"}, {"z", "\xC3\xA9"}};
        request.headers = {{"X-One", "1"}, {"X-Empty", ""}};
        auto body = sent(request).body;
        EXPECT_TRUE(body.starts_with(std::string(c.line) + "/echo?x=1&a+b=c%26d&z=%C3%A9\n")) << body;
        EXPECT_NE(body.find("X-One: 1\n"), std::string::npos) << body;
        EXPECT_NE(body.find("X-Empty: \n"), std::string::npos) << body;
        EXPECT_NE(body.find("Accept: */*\n"), std::string::npos) << body;
        // Without a body nothing is announced, a POST included.
        std::string lower = body;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(lower.find("content-type"), std::string::npos) << body;
    }
    auto head = get("/hello");
    head.method = schema::HttpMethod::Head;
    auto response = sent(head);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
}

TEST_F(HttpSendTest, HeadersThatAreNotValidHttpFailTheSend) {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Bad", "a\r\nX-Injected: 1"}, {"Bad Name", "v"}, {"", "v"}}) {
        auto request = get("/echo");
        request.headers = {{name, value}};
        auto result = send(request);
        ASSERT_FALSE(result) << name;
        EXPECT_TRUE(result.error().is<EngineError::Http>());
    }
}

TEST_F(HttpSendTest, TextBodiesCarryExactlyOneContentType) {
    struct Case { schema::TextMap headers; std::string body_type; const char* expected; };
    const Case cases[] = {
        {{}, "application/json", "content-type: application/json\n"},
        {{}, "", "content-type: \n"},
        {{{"Content-Type", "text/csv"}}, "application/json", "Content-Type: text/csv\n"},
    };
    for (const auto& c : cases) {
        auto request = get("/echo");
        request.method = schema::HttpMethod::Post;
        request.headers = c.headers;
        request.body = schema::Body::text(c.body_type, "{\"a\":1}");
        auto body = sent(request).body;
        EXPECT_NE(body.find(c.expected), std::string::npos) << body;
        std::string lower = body;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::size_t count = 0;
        for (std::size_t at = 0; (at = lower.find("content-type:", at)) != std::string::npos; ++at) ++count;
        EXPECT_EQ(count, 1u) << body;
        EXPECT_TRUE(body.ends_with("\n\n{\"a\":1}")) << body;
    }
}

TEST_F(HttpSendTest, FileAndMultipartBodies) {
    const engine_testing::ScratchDir folder;
    const std::string file = folder.file("data.bin");
    std::ofstream(file, std::ios::binary) << std::string("\x00\x01payload", 9);

    auto request = get("/echo");
    request.method = schema::HttpMethod::Put;
    request.body = schema::Body{"", "", schema::BodyKind::File, {}, file};
    auto body = sent(request).body;
    EXPECT_NE(body.find("content-type: application/octet-stream\n"), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with(std::string("\n\n\x00\x01payload", 11)));

    request.method = schema::HttpMethod::Post;
    request.headers = {{"content-TYPE", "application/json"}};
    request.body = schema::Body{"", "", schema::BodyKind::Multipart,
                                {{"note", std::nullopt, "hi", std::nullopt, "text/plain; charset=utf-8", std::nullopt},
                                 {"upload", schema::BodyPartKind::File, std::nullopt, file, std::nullopt, std::nullopt}},
                                std::nullopt};
    body = sent(request).body;
    EXPECT_EQ(body.find("application/json"), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << body;
    EXPECT_NE(body.find("name=\"note\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi"), std::string::npos) << body;
    EXPECT_NE(body.find("name=\"upload\"; filename=\"data.bin\"\r\nContent-Type: application/octet-stream"),
              std::string::npos) << body;
}

// An empty content type of a body that says it has none sends no Content-Type line, not even the
// client's own form type; one it names, or a body without the flag, keeps today's header.
TEST_F(HttpSendTest, ABodyWithoutAContentTypeSendsNone) {
    const engine_testing::ScratchDir folder;
    const std::string file = folder.file("up.bin");
    std::ofstream(file, std::ios::binary) << "bytes";
    const auto file_body = [&](std::string type, bool none) { return schema::Body{type, "", schema::BodyKind::File, {}, file, none}; };
    schema::Body untyped_text = schema::Body::text("", "bytes");
    untyped_text.noContentType = true;
    const struct {
        schema::HttpMethod method;
        schema::Body body;
        std::optional<std::string> expected;
    } cases[] = {
        {schema::HttpMethod::Put, file_body("", true), std::nullopt},
        {schema::HttpMethod::Post, file_body("", true), std::nullopt},
        {schema::HttpMethod::Post, untyped_text, std::nullopt},
        {schema::HttpMethod::Put, file_body("text/csv", true), "text/csv"},
        {schema::HttpMethod::Put, file_body("", false), "application/octet-stream"},
    };
    for (const auto& c : cases) {
        auto request = get("/echo");
        request.method = c.method;
        request.body = c.body;
        const std::string echo = sent(request).body;
        std::string lower = echo;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const auto at = lower.find("\ncontent-type: ");
        const std::optional<std::string> type =
            at == std::string::npos ? std::nullopt
                                    : std::optional(echo.substr(at + 15, echo.find('\n', at + 1) - at - 15));
        EXPECT_EQ(type, c.expected) << echo;
        EXPECT_TRUE(echo.ends_with("\n\nbytes")) << echo;
    }
}

// A HEAD goes with the body it has, and its reply, which announces a length and brings no body,
// ends the send at its head: status and headers, no wait for the body, also after a redirect.
TEST_F(HttpSendTest, AHeadSendsItsBodyAndEndsAtTheReplysHead) {
    const engine_testing::ScratchDir folder;
    const std::string file = folder.file("up.bin");
    std::ofstream(file, std::ios::binary) << "file bytes";
    const struct {
        const char* path;
        std::optional<schema::Body> body;
        const char* sent;
    } cases[] = {
        {"/items/head", schema::Body::text("text/plain", "x=1"), "x=1"},
        {"/items/head", schema::Body{"", "", schema::BodyKind::File, {}, file, true}, "file bytes"},
        {"/items/head", std::nullopt, ""},
        {"/redirect-with/307/items/head", schema::Body::text("text/plain", "moved"), "moved"},
    };
    for (const auto& c : cases) {
        auto request = get(c.path);
        request.method = schema::HttpMethod::Head;
        request.body = c.body;
        const auto response = sent(request);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.header("Content-Type"), "text/plain");
        const auto length = response.header("Content-Length");
        ASSERT_TRUE(length) << c.path;
        EXPECT_NE(*length, "0");
        const std::string seen = server.seen("/items/head");
        EXPECT_TRUE(seen.starts_with("HEAD /items/head\n")) << seen;
        EXPECT_TRUE(seen.ends_with(std::string("\n\n") + c.sent)) << seen;
    }
}

TEST_F(HttpSendTest, BodyFailuresAreBodyErrors) {
    struct Case { schema::Body body; std::string message; };
    const Case cases[] = {
        {schema::Body{"", "", schema::BodyKind::File, {}, std::nullopt}, "body failed: no file selected for file body"},
        {schema::Body{"", "", schema::BodyKind::File, {}, "/nonexistent/morvane-body"},
         "body failed: cannot read body file /nonexistent/morvane-body: No such file or directory"},
        {schema::Body{"", "", schema::BodyKind::Multipart,
                      {{"p", std::nullopt, "v", std::nullopt, "text", std::nullopt}}, std::nullopt},
         "body failed: part p: bad MIME text: a media type needs a type and a subtype separated by \"/\""},
    };
    for (const auto& c : cases) {
        auto request = get("/echo");
        request.body = c.body;
        auto result = send(request);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<EngineError::Body>());
        EXPECT_EQ(result.error().display(), c.message);
    }
}

TEST_F(HttpSendTest, RedirectsAreFollowedAndEveryHopIsRecorded) {
    struct Case {
        std::string path;
        std::optional<schema::SendSettings> settings;
        std::uint16_t status;
        std::vector<bool> followed;
    };
    const Case cases[] = {
        {"/redirect/3", std::nullopt, 200, {true, true, true}},
        {"/redirect/3", redirects(true, 3), 200, {true, true, true}},
        {"/redirect/1", redirects(false), 302, {false}},
        {"/redirect-with/308/hello", std::nullopt, 200, {true}},
    };
    for (const auto& c : cases) {
        auto request = get(c.path);
        request.settings = c.settings;
        auto response = sent(request);
        EXPECT_EQ(response.status, c.status) << c.path;
        ASSERT_EQ(response.redirects.size(), c.followed.size()) << c.path;
        for (std::size_t i = 0; i < c.followed.size(); ++i) {
            EXPECT_EQ(response.redirects[i].followed, c.followed[i]);
            EXPECT_FALSE(response.redirects[i].crossOrigin);
            EXPECT_TRUE(response.redirects[i].location.starts_with(server.origin() + "/")) << response.redirects[i].location;
        }
        EXPECT_GE(response.timings->ttfbMs, 0u);
    }
}

// A raw space in a Location is sent as a browser sends it, and leaves the hop on its origin.
TEST_F(HttpSendTest, ARedirectWithARawSpaceIsEncodedBeforeItIsFollowed) {
    for (const bool follow : {true, false}) {
        auto request = get("/location?to=%2Fitems%2Fspa%20ce");
        request.settings = redirects(follow);
        auto response = sent(request);
        ASSERT_EQ(response.redirects.size(), 1u) << follow;
        EXPECT_EQ(response.redirects[0].location, server.origin() + "/items/spa%20ce") << follow;
        EXPECT_FALSE(response.redirects[0].crossOrigin) << follow;
        EXPECT_EQ(response.status, follow ? 200 : 302);
        if (follow) {
            EXPECT_TRUE(response.body.starts_with("GET /items/spa%20ce\n")) << response.body;
        }
    }
}

TEST_F(HttpSendTest, RedirectsBeyondTheLimitFailTheSend) {
    for (auto [path, max] : std::vector<std::pair<std::string, std::uint32_t>>{{"/redirect/1", 0}, {"/redirect/3", 2}}) {
        auto request = get(path);
        request.settings = redirects(true, max);
        auto result = send(request);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().display(), "HTTP request failed: too many redirects");
    }
}

TEST_F(HttpSendTest, RedirectsChangeTheMethodOnlyWhereHttpSaysSo) {
    struct Case { int code; const char* line; bool body_kept; };
    const Case cases[] = {{303, "GET /echo", false}, {302, "GET /echo", false}, {307, "POST /echo", true}, {308, "POST /echo", true}};
    for (const auto& c : cases) {
        auto request = get(fmt::format("/redirect-with/{}/echo", c.code));
        request.method = schema::HttpMethod::Post;
        request.body = schema::Body::text("text/plain", "the body");
        auto body = sent(request).body;
        EXPECT_TRUE(body.starts_with(c.line)) << c.code << body;
        EXPECT_EQ(body.ends_with("\n\nthe body"), c.body_kept) << c.code << body;
        EXPECT_EQ(body.find("content-type") != std::string::npos, c.body_kept) << c.code << body;
    }
}

TEST_F(HttpSendTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
    auto request = get("/to-other/echo?api_key=k1&page=2");
    request.headers = {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Api-Key", "k2"}, {"X-Trace", "keep"}};
    auto response = sent(request, {{"x-api-key"}, {"api_key"}});
    ASSERT_EQ(response.redirects.size(), 1u);
    const RedirectHop& hop = response.redirects[0];
    EXPECT_TRUE(hop.crossOrigin) << "another port is another origin";
    EXPECT_TRUE(hop.followed);
    EXPECT_EQ(hop.droppedHeaders, (std::vector<std::string>{"authorization", "cookie", "x-api-key"}));
    EXPECT_TRUE(response.body.starts_with("GET /echo?page=2\n")) << response.body;
    for (const char* secret : {"Bearer t", "s=1", "k1", "k2"}) {
        EXPECT_EQ(response.body.find(secret), std::string::npos) << secret << " leaked: " << response.body;
    }
    EXPECT_NE(response.body.find("X-Trace: keep"), std::string::npos);

    auto same = get("/redirect-with/302/echo");
    same.headers = {{"Authorization", "Bearer t"}};
    auto kept = sent(same);
    EXPECT_TRUE(kept.redirects[0].droppedHeaders.empty());
    EXPECT_NE(kept.body.find("Authorization: Bearer t"), std::string::npos);
}

TEST_F(HttpSendTest, EveryContentCodingIsDecoded) {
    for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
        auto response = sent(get(std::string("/encoded/") + coding));
        EXPECT_EQ(response.header("content-encoding"), coding);
        EXPECT_TRUE(response.body == TestServer::sample_text()) << coding;
    }
}

TEST_F(HttpSendTest, RepeatedHeadersAndBytesThatAreNotUtf8) {
    auto response = sent(get("/two-cookies"));
    EXPECT_EQ(response.headers.at("set-cookie"), "a=1, b=2");
    EXPECT_EQ(std::count_if(response.header_list.begin(), response.header_list.end(),
                            [](const auto& line) { return line.first == "set-cookie"; }),
              2);
    EXPECT_EQ(response.headers.at("x-raw"), "caf\xEF\xBF\xBD");
}

TEST_F(HttpSendTest, TheSizeCapCutsWithoutSplittingACharacter) {
    struct Case { std::string hex; std::uint64_t cap; std::string body; std::optional<std::string> bytes; };
    const Case cases[] = {
        {"41F09F9880", 3, "A", std::nullopt},
        {"41F09F9880", 5, "A\xF0\x9F\x98\x80", std::nullopt},
        {"41F09F9880", 0, "A\xF0\x9F\x98\x80", std::nullopt},
        {"FFFEFDFC41", 4, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", std::string("\xFF\xFE\xFD\xFC")},
    };
    for (const auto& c : cases) {
        auto request = get("/bytes?hex=" + c.hex);
        request.settings = schema::SendSettings{};
        request.settings->maxResponseBytes = c.cap;
        auto response = sent(request);
        EXPECT_EQ(response.body, c.body) << c.hex << " cap " << c.cap;
        EXPECT_EQ(response.body_bytes, c.bytes) << c.hex << " cap " << c.cap;
    }
}

TEST_F(HttpSendTest, TheSizeCapStopsReadingALargeBody) {
    auto request = get("/large?bytes=50000000");
    request.settings = schema::SendSettings{};
    request.settings->maxResponseBytes = 1000;
    auto response = sent(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, TestServer::large_body(1000));
    // The aborted transfer gave its connection up, so the next send opens a new one.
    EXPECT_EQ(sent(get("/hello")).body, "hello");
    EXPECT_EQ(server.connections(), 2u);
}

// Without an announced length the body grows as it comes, past the size where its room is
// prepared for huge pages; every byte stays, and the cap and the ceiling still hold.
TEST_F(HttpSendTest, ALargeBodyWithoutALengthIsReadWholeOrToItsLimit) {
    http::HttpProtocol bounded{io.get_executor(), {}, 6'000'000};
    struct Case { std::size_t bytes; std::uint64_t cap; std::size_t kept; };
    const Case cases[] = {{5'000'000, 0, 5'000'000}, {5'000'000, 3'000'000, 3'000'000}, {7'000'000, 0, 0}};
    for (const auto& c : cases) {
        auto request = get(fmt::format("/large?bytes={}&chunked=1", c.bytes));
        request.settings.emplace().maxResponseBytes = c.cap;
        auto settings = bounded.unlayered(request.settings);
        auto result = *engine_testing::run_send(io, bounded.send_with(std::move(request), std::move(settings), {}));
        if (c.kept == 0) {
            ASSERT_FALSE(result) << c.bytes << " bytes past the ceiling";
            EXPECT_NE(result.error().display().find("larger than 6000000 bytes"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_TRUE(result->body == TestServer::large_body(c.kept)) << c.bytes << " bytes, cap " << c.cap;
    }
}

TEST_F(HttpSendTest, APeerThatNeverAnswersEndsAtTheTimeout) {
    schema::Request request;
    request.url = server.silent_origin() + "/";
    request.settings = schema::SendSettings{};
    request.settings->timeoutMs = 200;
    auto result = send(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<EngineError::Http>());
    EXPECT_NE(result.error().display().find("imed out"), std::string::npos) << result.error().display();
}

// The client's own bound on the handshake would hold such a send for five minutes.
TEST_F(HttpSendTest, AStalledHandshakeEndsAtTheConnectBoundWithoutATimeout) {
    schema::Request request;
    request.url = "https" + server.silent_origin().substr(4) + "/";
    auto result = send(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<EngineError::Http>());
    EXPECT_EQ(result.error().display(), "HTTP request failed: SSL connection timeout");
}

TEST_F(HttpSendTest, WithoutATimeoutASendCanStillBeCancelled) {
    schema::Request request;
    request.url = server.silent_origin() + "/";
    asio::cancellation_signal signal;
    asio::steady_timer trigger(io, std::chrono::milliseconds(100));
    trigger.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    auto result = engine_testing::run_send(io, protocol.send(request), &signal);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "HTTP request failed: the transfer was cancelled");
}

TEST_F(HttpSendTest, ConnectionFailuresAreHttpErrors) {
    std::string closed;
    {
        TestServer probe;
        closed = probe.silent_origin();
    }
    schema::Request request;
    request.url = closed + "/";
    auto result = send(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<EngineError::Http>());
    request.url = "not a url";
    EXPECT_FALSE(send(request));
}

TEST_F(HttpSendTest, TheCookieJarPersistsBetweenSendsUnlessARequestOptsOut) {
    EXPECT_TRUE(protocol.cookies().empty());
    sent(get("/set-cookie?c=session%3Dabc&c=gone%3D1%3B%20Max-Age%3D0"));
    ASSERT_EQ(protocol.cookies().size(), 1u);
    EXPECT_EQ(protocol.cookies()[0].name, "session");
    EXPECT_FALSE(protocol.cookies()[0].expires);
    EXPECT_EQ(sent(get("/cookies")).body, "session=abc");

    auto without = get("/cookies");
    without.useCookieJar = false;
    EXPECT_EQ(sent(without).body, "");
    auto store_without = get("/set-cookie?c=other%3D1");
    store_without.useCookieJar = false;
    sent(store_without);
    EXPECT_EQ(protocol.cookies().size(), 1u);

    settings::SendOptions no_cookies;
    no_cookies.cookies = false;
    protocol.set_options(no_cookies);
    EXPECT_EQ(sent(get("/cookies")).body, "");
    EXPECT_EQ(protocol.cookies().size(), 1u) << "the jar survives new options";
    protocol.set_options({});

    EXPECT_FALSE(protocol.remove_cookie("127.0.0.1", "/other", "session"));
    EXPECT_TRUE(protocol.remove_cookie("127.0.0.1", "/", "session"));
    sent(get("/set-cookie?c=x%3D1"));
    protocol.clear_cookies();
    EXPECT_TRUE(protocol.cookies().empty());
}

TEST_F(HttpSendTest, ProxiesCarryBasicCredentialsAndHonourTheExceptionList) {
    schema::ProxySettings proxy{server.proxy_origin(), std::nullopt, schema::ProxyAuth{"proxyuser", "proxy-pw"}};
    auto through = [&](std::optional<std::string> no_proxy, std::string password) {
        auto request = get("/hello");
        request.settings = schema::SendSettings{};
        request.settings->proxy = proxy;
        request.settings->proxy->noProxy = std::move(no_proxy);
        return *engine_testing::run_send(io, protocol.send_with(request, protocol.unlayered(request.settings),
                                                         {{"proxy-pw", std::move(password)}}));
    };
    auto proxied = through(std::nullopt, "proxypass");
    ASSERT_TRUE(proxied) << proxied.error().display();
    EXPECT_EQ(proxied->body, "proxied GET " + server.url("/hello"));
    auto blank = through("  ", "proxypass");
    EXPECT_EQ(blank->body, "proxied GET " + server.url("/hello")) << "a blank list bypasses nothing";
    auto bypassed = through("example.org, 127.0.0.1", "proxypass");
    EXPECT_EQ(bypassed->body, "hello");
    EXPECT_EQ(through(std::nullopt, "wrong")->status, 407);
}

// Sends take their easy handles from one pool, and a GET without a body leaves its handle's
// options for the next send to reuse without a reset. Whatever a send set, the send after it on
// the same handle must reach the wire and end exactly as it does on handles never used before.
TEST_F(HttpSendTest, ASendAfterAnyOtherOnTheSameHandleIsSentAsOnAFreshOne) {
    const schema::TextMap secrets{{"proxy-pw", "proxypass"}};
    auto with = [&](std::string path, auto change) {
        auto request = get(std::move(path));
        change(request);
        return request;
    };
    auto own = [](auto change) {
        return [change](schema::Request& request) {
            request.settings = schema::SendSettings{};
            change(*request.settings);
        };
    };
    const auto proxied = own([&](schema::SendSettings& s) {
        s.proxy = schema::ProxySettings{server.proxy_origin(), std::nullopt, schema::ProxyAuth{"proxyuser", "proxy-pw"}};
    });
    const auto method = [](schema::HttpMethod m) { return [m](schema::Request& r) { r.method = m; }; };
    const auto no_jar = [](schema::Request& r) { r.useCookieJar = false; };
    struct Case {
        const char* name;
        schema::Request first;
        schema::Request then;
        bool hand_off = false;  // the first send takes the road that could hand on an event stream
    };
    const Case cases[] = {
        {"a PUT with a body", with("/echo", [](schema::Request& r) {
             r.method = schema::HttpMethod::Put;
             r.body = schema::Body::text("text/x-first", "leaked body");
         }), get("/echo")},
        {"a POST without a body", with("/echo", method(schema::HttpMethod::Post)), get("/echo")},
        {"a DELETE", with("/echo", method(schema::HttpMethod::Delete)), get("/echo")},
        {"a HEAD", with("/hello", method(schema::HttpMethod::Head)), get("/hello")},
        {"a HEAD with a body", with("/echo", [](schema::Request& r) {
             r.method = schema::HttpMethod::Head;
             r.body = schema::Body::text("text/plain", "leaked body");
         }), get("/echo")},
        {"a multipart form", with("/echo", [](schema::Request& r) {
             r.method = schema::HttpMethod::Post;
             r.body = schema::Body{"", "", schema::BodyKind::Multipart,
                                   {{"note", std::nullopt, "leaked", std::nullopt, "text/plain", std::nullopt}}, std::nullopt};
         }), get("/echo")},
        {"headers of its own", with("/echo", [](schema::Request& r) {
             r.headers = {{"X-First", "leaked"}, {"Authorization", "Basic Zmlyc3Q6c2VjcmV0"}, {"Cookie", "own=1"},
                          {"Accept-Encoding", "identity"}, {"Expect", "100-continue"}, {"Host", "leaked.example"}};
         }), get("/echo")},
        {"a timeout", with("/hello", own([](schema::SendSettings& s) { s.timeoutMs = 100; })),
         get("/slow?chunks=2&delay_ms=150")},
        {"a timeout that passed", with("/slow?chunks=2&delay_ms=150", own([](schema::SendSettings& s) { s.timeoutMs = 50; })),
         get("/slow?chunks=2&delay_ms=150")},
        {"a response size cap", with("/hello", own([](schema::SendSettings& s) { s.maxResponseBytes = 2; })), get("/hello")},
        {"a proxy with credentials", with("/hello", proxied), get("/echo")},
        {"no proxy, before one", get("/echo"), with("/hello", proxied)},
        {"HTTP/2 without asking", with("/hello", own([](schema::SendSettings& s) { s.httpVersion = schema::HttpVersion::Http2; })),
         get("/echo")},
        {"the cookie jar, before a send without it", get("/set-cookie?c=leaked%3D1"), with("/cookies", no_jar)},
        {"no cookie jar, before a send with it", with("/set-cookie?c=leaked%3D1", no_jar), get("/cookies")},
        {"a redirect followed", get("/redirect/2"), get("/echo")},
        {"redirects not followed", with("/redirect/1", own([](schema::SendSettings& s) { s.followRedirects = false; })),
         get("/redirect/1")},
        {"the hand-off road", with("/echo", own([](schema::SendSettings& s) { s.timeoutMs = 30'000; })), get("/slow?chunks=2&delay_ms=50"), true},
        {"the hand-off road, streamed", get("/events?count=2"), get("/echo"), true},
    };
    auto run = [&](http::HttpProtocol& on, const schema::Request& request, bool hand_off) {
        HandlerContext context{on.unlayered(request.settings), secrets, {}};
        if (!hand_off) return *engine_testing::run_send(io, on.send_with(request, std::move(context)));
        EventStreamHandoff handoff{[](const StreamEvent&) { return true; }, {}};
        return *engine_testing::run_send(io, on.send_handing_off(request, std::move(context), std::move(handoff)));
    };
    for (const auto& c : cases) {
        http::HttpProtocol used{io.get_executor()};
        (void)run(used, c.first, c.hand_off);
        const auto then = run(used, c.then, false);
        http::HttpProtocol fresh{io.get_executor()};
        const auto expected = run(fresh, c.then, false);
        EXPECT_EQ(static_cast<bool>(then), static_cast<bool>(expected))
            << c.name << ": " << (then ? expected.error().display() : then.error().display());
        if (!then || !expected) continue;
        EXPECT_EQ(then->status, expected->status) << c.name;
        EXPECT_EQ(then->body, expected->body) << c.name;
    }
}

TEST_F(HttpSendTest, ARedirectToAnotherSchemeIsTheAnswerAndNothingElseIsFetched) {
    engine_testing::ScratchDir dir;
    const std::string secret = dir.file("secret.txt");
    engine_testing::write_text(secret, "local secret");
    const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
    struct Case { std::string location; std::string scheme; };
    const Case cases[] = {
        {"file://" + secret, "file"},
        {"gopher://127.0.0.1:" + port + "/_GET%20/hello%20HTTP/1.0%0D%0A%0D%0A", "gopher"},
        {"DICT://127.0.0.1:" + port + "/d:word", "dict"},
    };
    sent(get("/hello"));  // the connection every redirect below is asked on
    for (const auto& c : cases) {
        const std::size_t connections = server.connections();
        auto response = sent(get("/location?to=" + form_encoded(c.location)));
        EXPECT_EQ(response.status, 302) << c.location;
        EXPECT_EQ(response.body.find("local secret"), std::string::npos) << response.body;
        ASSERT_EQ(response.redirects.size(), 1u) << c.location;
        const RedirectHop& hop = response.redirects[0];
        EXPECT_FALSE(hop.followed);
        EXPECT_EQ(hop.note, "not followed: the scheme \"" + c.scheme + "\" is not http or https");
        EXPECT_EQ(server.connections(), connections) << "no connection of another scheme was opened";
    }
}

TEST_F(HttpSendTest, ARequestUrlOfAnotherSchemeIsRefusedByName) {
    for (const char* url : {"file:///etc/hostname", "gopher://127.0.0.1:1/_x", "dict://127.0.0.1:1/d:x", "ftp://h/x"}) {
        schema::Request request;
        request.url = url;
        auto result = send(request);
        ASSERT_FALSE(result) << url;
        const std::string scheme = std::string(url).substr(0, std::string(url).find(':'));
        EXPECT_EQ(result.error().display(), "HTTP request failed: the URL scheme \"" + scheme +
                                                "\" cannot be sent \u2014 only http and https are allowed");
    }
}

TEST_F(HttpSendTest, PathAndQueryAreEncodedAsABrowserEncodesThem) {
    struct Case { std::string written; std::string line; };
    const Case cases[] = {
        {"/items/a b?q=x y", "/items/a%20b?q=x%20y"},
        {"/items/caf\xC3\xA9?city=M\xC3\xBCnchen", "/items/caf%C3%A9?city=M%C3%BCnchen"},
        {"/items/%C3%A9?already=%20", "/items/%C3%A9?already=%20"},
        {"/items/\"<>`{}?q=\"<>'`{}#a b", "/items/%22%3C%3E%60%7B%7D?q=%22%3C%3E%27`{}"},
        {"  /items/x\ty ", "/items/xy"},
    };
    for (const auto& c : cases) {
        schema::Request request;
        request.url = c.written.starts_with("  ") ? "  " + server.url(c.written.substr(2)) : server.url(c.written);
        auto result = send(request);
        ASSERT_TRUE(result) << c.written << ": " << result.error().display();
        EXPECT_TRUE(result->body.starts_with("GET " + c.line + "\n")) << c.written << ": " << result->body;
        ASSERT_TRUE(result->sent_request);
        EXPECT_EQ(result->sent_request->url, request.url) << "the request is kept as written";
    }
}

TEST_F(HttpSendTest, SendsInTurnEachGoWhereTheirOwnUrlSays) {
    // One thread, one URL after another: each is read for its own send, whatever came before.
    const std::string here = server.origin(), other = server.other_origin();
    struct Step {
        std::string url;
        schema::TextMap query;
        std::string line;  // the request line's target
        std::string host;  // the origin it reached
    };
    const Step steps[] = {
        {here + "/echo?n=1", {}, "/echo?n=1", here},
        {here + "/echo?n=1", {}, "/echo?n=1", here},
        {here + "/echo?n=1", {{"m", "2"}}, "/echo?n=1&m=2", here},
        {here + "/echo?n=1", {}, "/echo?n=1", here},
        {other + "/echo?n=1", {}, "/echo?n=1", other},
        {here + "/echo?n=1 x", {}, "/echo?n=1%20x", here},
        {here + "/echo?n=1", {}, "/echo?n=1", here},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Step& step : steps) {
            schema::Request request;
            request.url = step.url;
            request.query = step.query;
            auto result = send(request);
            ASSERT_TRUE(result) << step.url << ": " << result.error().display();
            EXPECT_TRUE(result->body.starts_with("GET " + step.line + "\n")) << step.url << ": " << result->body;
            EXPECT_NE(result->body.find("Host: " + step.host.substr(7)), std::string::npos) << step.url << ": " << result->body;
        }
        // Refused after a URL that went, and again after itself.
        schema::Request refused;
        refused.url = "http://exa mple.test/echo?n=1";
        EXPECT_FALSE(send(refused));
        EXPECT_FALSE(send(refused));
    }
}

TEST_F(HttpSendTest, AUrlPartThatCannotBeSentIsNamed) {
    const std::string port = server.origin().substr(server.origin().rfind(':'));
    struct Case { std::string url; std::string part; };
    const Case cases[] = {
        {"http://exa mple.test/x", "host"},
        {"http://127.0.0.1:99999/x", "port"},
        {"http://127.0.0.1:8 0/x", "port"},
        {"http://us er@127.0.0.1" + port + "/x", "user name or password"},
    };
    for (const auto& c : cases) {
        schema::Request request;
        request.url = c.url;
        auto result = send(request);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().display(), "HTTP request failed: the " + c.part + " of the URL \"" + c.url + "\" is not valid");
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(HttpSendTest, AUserHostHeaderStaysWithItsOrigin) {
    auto cross = get("/to-other/echo");
    cross.headers = {{"Host", "api.example.test"}};
    const std::string other = sent(cross).body;
    EXPECT_EQ(other.find("api.example.test"), std::string::npos) << other;
    EXPECT_NE(other.find("Host: " + server.other_origin().substr(7)), std::string::npos) << other;

    auto same = get("/redirect-with/302/echo");
    same.headers = {{"host", "api.example.test"}};
    EXPECT_NE(sent(same).body.find("Host: api.example.test"), std::string::npos);
}

TEST_F(HttpSendTest, AHeaderPastTheClientsLimitSaysSo) {
    auto result = send(get("/big-header?bytes=200000"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "HTTP request failed: the response's headers are larger than 102400 bytes");
    EXPECT_TRUE(send(get("/big-header?bytes=50000"))) << "a large header within the limit is read";
}

TEST_F(HttpSendTest, WithoutACapADecodedBodyPastTheCeilingFailsNamingIt) {
    http::HttpProtocol bounded{io.get_executor(), {}, 4096};
    auto through = [&](schema::Request request) {
        auto settings = bounded.unlayered(request.settings);
        return *engine_testing::run_send(io, bounded.send_with(std::move(request), std::move(settings), {}));
    };
    auto past = through(get("/gzip-zeros?bytes=4097"));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().display(),
              "HTTP request failed: the response body is larger than 4096 bytes once decoded, more than can be shown "
              "or kept \u2014 set a response size cap to read its beginning");

    auto at = through(get("/gzip-zeros?bytes=4096"));
    ASSERT_TRUE(at) << at.error().display();
    EXPECT_EQ(at->body, std::string(4096, '\0'));

    auto capped = get("/gzip-zeros?bytes=100000");
    capped.settings.emplace().maxResponseBytes = 100;
    auto cut = through(capped);
    ASSERT_TRUE(cut) << "a set cap reads the beginning instead";
    EXPECT_EQ(cut->body, std::string(100, '\0'));
}
