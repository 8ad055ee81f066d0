/*
 * Runs sends against a server that records each request head, then compares what the server saw
 * and what the client reported. Where curl serves as the yardstick, it is run on the same URL. The
 * fixture offers a buffered and a streamed send, and some tests add the shared client, so that one
 * rule is checked on several roads. The recorded heads pile up over a test, so a test that counts
 * requests or reads the last host calls forget() between its steps.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/transport/bounded_http.hpp>

#include "support/hostile_server.hpp"
#include "support/run_send.hpp"

// What a raw loopback server sees of our sends, beside what curl does on the same server: the
// redirects it refuses, the folded heads it joins, the host names it converts.
namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using protocol::HandlerContext;
using protocol::StreamEvent;
using protocol::StreamOpen;
using protocol::StreamOutcome;
using morvane::engine::testing::HostileConnection;
using morvane::engine::testing::HostileServer;
namespace engine_testing = morvane::engine::testing;

namespace {

// Two digits for each byte let any Location travel as a plain path segment: "tel" becomes 74656c,
// and bytes outside ASCII work the same way.
std::string hex_text(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
}

std::string unhex_text(std::string_view text) {
    std::string out;
    // Takes the digits in pairs, so 74656c gives back "tel". The bound i + 1 drops an odd last
    // digit, and stoi throws on a pair that does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

// "/to/HEX" answers 302 with the decoded Location, "/fold" a head with folded lines, anything
// else 200. Every request head is kept.
class WireServer {
public:
    WireServer()
        : server_([this](HostileConnection& connection) {
              while (auto request = connection.read_request()) {
                  {
                      // The head is kept before the reply is written, so a client that has its
                      // answer can count on finding its request in heads_. The lock ends with this
                      // block and is not held while writing.
                      std::lock_guard lock(mutex_);
                      heads_.push_back(request->substr(0, request->find("\r\n\r\n")));
                  }
                  // The target lies between the first two spaces. For "GET /to/74 HTTP/1.1" they
                  // are at 3 and 10, so 10 - 3 - 1 = 6 characters are taken from position 4:
                  // "/to/74".
                  const std::string target = request->substr(request->find(' ') + 1,
                                                             request->find(' ', request->find(' ') + 1) - request->find(' ') - 1);
                  if (target.starts_with("/to/")) {
                      connection.write("HTTP/1.1 302 Found\r\nLocation: " + unhex_text(target.substr(4)) +
                                       "\r\nContent-Length: 5\r\n\r\nmoved");
                  } else if (target == "/fold") {
                      // A line that starts with a space or a tab continues the one before it.
                      // X-Fold therefore owns the two lines that look like Set-Cookie and X-Admin,
                      // and X-Two is folded once with spaces and once with a tab.
                      connection.write("HTTP/1.1 200 OK\r\nX-Fold: first\r\n Set-Cookie: injected=1\r\n X-Admin: yes\r\n"
                                       "X-Two: first\r\n  second\r\n\tthird\r\nContent-Length: 2\r\n\r\nok");
                  } else {
                      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                  }
              }
          }) {}

    std::string url(std::string_view path) const { return server_.url(path); }
    // Searches from the end, because the scheme's colon comes first in the origin.
    std::string port() const { return server_.origin().substr(server_.origin().rfind(':') + 1); }
    // Returns a copy made under the lock, so the caller can walk it while the server goes on
    // recording.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        heads_.clear();
    }
    // The Host line of the last request.
    std::string last_host() const {
        std::lock_guard lock(mutex_);
        if (heads_.empty()) return "";
        const std::string& head = heads_.back();
        // The leading line break ties the match to the start of a line, so a name that merely ends
        // in "Host" is not taken. The 8 added below is the length of this search text.
        const std::size_t at = head.find("\r\nHost: ");
        if (at == std::string::npos) return "";
        // When Host is the last line, no line break follows it, as the head was cut before the
        // blank line. The find then gives npos, the count becomes huge, and substr stops at the
        // end of the head.
        return head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    // Declared last because its script uses mutex_ and heads_: they exist before the server starts
    // and are destroyed after it.
    HostileServer server_;
};

struct CurlRun {
    // Stays -1 when no pipe could be opened, which the tests read as a failed run.
    int status = -1;
    std::string output;
};

// Debian's curl on the same server, under a UTF-8 locale as a user's shell has it.
CurlRun run_curl(const std::string& arguments) {
    CurlRun run;
    // The shell parses the arguments, so callers put URLs in single quotes. Standard error is
    // joined to the output because a test looks for curl's error text there, and the locale is set
    // for this child process alone.
    FILE* pipe = ::popen(("LC_ALL=C.UTF-8 curl -sS " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    // This is the wait status from pclose, not the bare exit code, so it is only good for
    // comparing with 0.
    run.status = ::pclose(pipe);
    return run;
}

class WireEdgesTest : public ::testing::Test {
protected:
    schema::Request get(std::string url) {
        schema::Request request;
        request.name = "probe";
        request.url = std::move(url);
        schema::SendSettings settings;
        // Redirects are switched on so that a hop left unfollowed is the protocol's own refusal
        // and not the effect of a setting.
        settings.followRedirects = true;
        request.settings = settings;
        return request;
    }

    engine_testing::SendResult send(schema::Request request) {
        // The settings are read before the call below, since the request is moved there and the
        // order in which arguments are evaluated is not fixed.
        auto settings = protocol.unlayered(request.settings);
        return *engine_testing::run_send(io, protocol.send_with(std::move(request), std::move(settings), {}, {}));
    }

    // Gives the headers a streaming receiver is shown: the sink copies them out of the open event
    // and lets the other events pass. The copy is written through a reference, so the send has to
    // finish before this returns.
    schema::TextMap streamed_headers(schema::Request request) {
        schema::TextMap headers;
        HandlerContext context{protocol.unlayered(request.settings), {}, {}};
        auto sink = [&](const StreamEvent& event) {
            if (auto* open = std::get_if<StreamOpen>(&event)) headers = open->headers;
            return true;
        };
        // Stays empty if the send never ends, which the failure message tells apart from a send
        // that ended in an error.
        std::optional<EngineResult<StreamOutcome>> result;
        engine_testing::run_send(io, protocol.send_streaming_with(std::move(request), std::move(context), sink), result);
        EXPECT_TRUE(result && *result) << (result ? result->error().display() : "no end");
        return headers;
    }

    WireServer server;
    asio::io_context io;
    // Built from the executor of io, so io has to be declared before it.
    protocol::http::HttpProtocol protocol{io.get_executor()};
};

}  // namespace

TEST_F(WireEdgesTest, ARedirectToAnySchemeButHttpOrHttpsIsTheAnswerAsCurlStopsThere) {
    // Several Locations carry this server's own address after the scheme. A client that skipped
    // the scheme and used the rest as a host would land here again and show up as a second head.
    const std::string port = server.port();
    const std::pair<std::string, std::string> cases[] = {
        {"mailto:x@127.0.0.1:" + port + "/m", "mailto"},
        {"tel:+15550100", "tel"},
        {"urn:isbn:0451450523", "urn"},
        {"javascript:x@127.0.0.1:" + port + "/", "javascript"},
        {"JavaScript:alert(1)", "javascript"},
        {"intent:x@127.0.0.1:" + port + "/#Intent;end", "intent"},
        {"data:text/plain,hi", "data"},
        {"localhost:" + port + "/x", "localhost"},
    };
    // The last case has the form of a host with a port, but in a Location the part before the
    // colon is a scheme, so the note names "localhost". "JavaScript" is reported in lower case.
    for (const auto& [location, scheme] : cases) {
        const std::string url = server.url("/to/" + hex_text(location));
        // Clears the heads of the case before, so the count of 1 below belongs to this send alone.
        server.forget();
        auto response = send(get(url));
        ASSERT_TRUE(response) << location << ": " << response.error().display();
        EXPECT_EQ(response->status, 302) << location;
        EXPECT_EQ(response->body, "moved") << location;
        // Asserted, not just expected, because the next lines index the first hop.
        ASSERT_EQ(response->redirects.size(), 1u) << location;
        EXPECT_FALSE(response->redirects[0].followed) << location;
        EXPECT_EQ(response->redirects[0].note, "not followed: the scheme \"" + scheme + "\" is not http or https");
        EXPECT_EQ(server.heads().size(), 1u) << location << ": nothing but the first request was sent";

        server.forget();
        const CurlRun curl = run_curl("-L -o /dev/null '" + url + "'");
        EXPECT_NE(curl.status, 0) << location;
        EXPECT_NE(curl.output.find("Unsupported URL scheme"), std::string::npos) << location << ": " << curl.output;
        EXPECT_EQ(server.heads().size(), 1u) << location << ": curl sent one request too";
    }
}

TEST_F(WireEdgesTest, ATypedUrlOfAnotherSchemeIsRefusedAndAHostWithAPortIsNot) {
    const std::string port = server.port();
    const std::string urls[] = {"mailto:x@127.0.0.1:" + port + "/m", "javascript:x@127.0.0.1:" + port + "/",
                                "urn:isbn:0451450523", "data:text/plain,hi"};
    for (const std::string& url : urls) {
        auto refused = send(get(url));
        ASSERT_FALSE(refused) << url;
        EXPECT_NE(refused.error().display().find("only http and https are allowed"), std::string::npos)
            << refused.error().display();
    }
    // None of the refused URLs led to a request, not even those with this server's address in
    // them. It has to be checked before the next send, which does arrive.
    EXPECT_TRUE(server.heads().empty());
    // Typed by a user, "localhost:PORT/typed" counts as a host with a port and is sent, while the
    // same form in a redirect is read as the scheme "localhost".
    auto host_and_port = send(get("localhost:" + port + "/typed"));
    ASSERT_TRUE(host_and_port) << host_and_port.error().display();
    EXPECT_EQ(host_and_port->status, 200);
}

TEST_F(WireEdgesTest, AFoldedHeaderLineContinuesTheHeaderBeforeItOnEveryRoad) {
    auto response = send(get(server.url("/fold")));
    ASSERT_TRUE(response) << response.error().display();
    // Each fold, with the blanks that begin it, turns into a single space: "first", then the
    // second line, then the third, all one value.
    const std::string joined = "first Set-Cookie: injected=1 X-Admin: yes";
    EXPECT_EQ(response->header("x-fold"), joined);
    EXPECT_EQ(response->header("x-two"), "first second third");
    // A parser that took a continuation for a header of its own would store a name with the
    // leading blank, or with blanks inside it.
    for (const auto& [name, value] : response->header_list) {
        EXPECT_EQ(name.find_first_of(" \t"), std::string::npos) << "a continuation read as the header " << name;
    }
    EXPECT_FALSE(response->header("x-admin"));
    EXPECT_FALSE(response->header("set-cookie"));

    const schema::TextMap streamed = streamed_headers(get(server.url("/fold")));
    EXPECT_EQ(streamed.at("x-fold"), joined);
    EXPECT_EQ(streamed.at("x-two"), "first second third");
    EXPECT_FALSE(streamed.contains("x-admin"));
    // Asked with the leading space, as a parser that splits at the colon without trimming would
    // have stored it.
    EXPECT_FALSE(streamed.contains(" set-cookie"));

    transport::BoundedHttp client;
    transport::Call call;
    call.url = server.url("/fold");
    std::optional<schema::Result<transport::Reply>> reply;
    engine_testing::run_send(io, client.send(std::move(call)), reply);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->header("x-fold"), joined);
    EXPECT_FALSE((*reply)->header("x-admin"));

    // curl's header view joins the first fold the same way (its 7.88 keeps the tab of the second).
    const CurlRun curl = run_curl("-o /dev/null -w '%header{x-fold}|%header{x-admin}' '" + server.url("/fold") + "'");
    // The bar separates the two values asked for, and nothing after it means that curl saw no
    // x-admin header.
    EXPECT_EQ(curl.output, joined + "|");
}

TEST_F(WireEdgesTest, AHostNameInAnotherScriptGoesInItsAsciiFormTypedOrRedirectedAsCurlSendsIt) {
    // A null locale only asks for the current one and changes nothing. In the "C" locale, a
    // conversion that leaned on the process's locale could not read the UTF-8 name.
    ASSERT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), "C") << "the conversion must not need a UTF-8 locale";
    const std::string port = server.port();
    // The literal is split because a hex escape takes in as many hex digits as follow, and the "c"
    // of "cher" would be read as part of \xBC.
    const std::string idn = "http://b\xC3\xBC" "cher.localhost:" + port;
    const std::string ascii = "xn--bcher-kva.localhost:" + port;

    auto typed = send(get(idn + "/typed"));
    ASSERT_TRUE(typed) << typed.error().display();
    EXPECT_EQ(typed->status, 200);
    EXPECT_EQ(server.last_host(), ascii);

    // Without this, the host left by the typed send would satisfy the check below even if the
    // redirected request never came.
    server.forget();
    auto redirected = send(get(server.url("/to/" + hex_text(idn + "/redirected"))));
    ASSERT_TRUE(redirected) << redirected.error().display();
    EXPECT_EQ(redirected->status, 200);
    ASSERT_EQ(redirected->redirects.size(), 1u);
    EXPECT_TRUE(redirected->redirects[0].followed);
    EXPECT_EQ(server.last_host(), ascii);

    server.forget();
    streamed_headers(get(server.url("/to/" + hex_text(idn + "/streamed"))));
    // One head is the request that got the 302, the other the request to its target.
    EXPECT_EQ(server.heads().size(), 2u) << "the streamed send follows the redirect too";
    EXPECT_EQ(server.last_host(), ascii);

    server.forget();
    transport::BoundedHttp client;
    transport::Call call;
    call.url = idn + "/shared-client";
    std::optional<schema::Result<transport::Reply>> reply;
    engine_testing::run_send(io, client.send(std::move(call)), reply);
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error().message : "no reply");
    EXPECT_EQ(server.last_host(), ascii) << "the shared client converts the host too";

    server.forget();
    const CurlRun curl = run_curl("-L -o /dev/null '" + server.url("/to/" + hex_text(idn + "/redirected")) + "'");
    EXPECT_EQ(curl.status, 0) << curl.output;
    EXPECT_EQ(server.last_host(), ascii);
}

TEST_F(WireEdgesTest, ARequestHeadPastTheClientsBoundSaysWhatIsTooLongAndSendsNothing) {
    // The path alone is 1,100,000 bytes, 51,424 more than the bound of 1,048,576. The size in the
    // message is that of the whole URL, with scheme and host.
    const std::string url = server.url("/" + std::string(1'100'000, 'a'));
    auto long_url = send(get(url));
    ASSERT_FALSE(long_url);
    EXPECT_EQ(long_url.error().display(),
              fmt::format("HTTP request failed: the request's URL is too long: {} bytes, more than the 1048576 bytes "
                          "a request's head may hold",
                          url.size()));

    // URL and header are 600,000 bytes each, so either would fit alone and only the sum of some
    // 1,200,000 passes the bound. That is why the message blames both.
    auto with_header = get(server.url("/" + std::string(600'000, 'a')));
    with_header.headers["X-Large"] = std::string(600'000, 'b');
    auto long_head = send(with_header);
    ASSERT_FALSE(long_head);
    EXPECT_EQ(long_head.error().display(),
              "HTTP request failed: the request's URL and headers are too long: more than the 1048576 bytes a "
              "request's head may hold");

    // The shared client says the same.
    transport::BoundedHttp client;
    transport::Call call;
    call.url = url;
    std::optional<schema::Result<transport::Reply>> reply;
    engine_testing::run_send(io, client.send(std::move(call)), reply);
    ASSERT_TRUE(reply && !*reply);
    EXPECT_NE(reply->error().message.find("the request's URL is too long"), std::string::npos) << reply->error().message;
    transport::Call large;
    large.url = server.url("/" + std::string(600'000, 'a'));
    large.headers = {"X-Large: " + std::string(600'000, 'b')};
    // Drops the first error, so the checks below cannot read it again if the second send stores
    // nothing.
    reply.reset();
    engine_testing::run_send(io, client.send(std::move(large)), reply);
    ASSERT_TRUE(reply && !*reply);
    EXPECT_NE(reply->error().message.find("the request's URL and headers are too long"), std::string::npos)
        << reply->error().message;
    // Covers all four sends, as nothing in this test clears the heads.
    EXPECT_TRUE(server.heads().empty());
}
