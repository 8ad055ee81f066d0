/*
 * Runs a small loopback HTTP server that waits for the browser's redirect at the end of a sign-in.
 * start spawns run on the acceptor's executor, and run races capture_redirect against the
 * lifetime. capture_redirect takes one connection at a time, reads the request target, answers it
 * and loops until a redirect yields an outcome. stop posts to the same executor, which is what
 * lets the acceptor and the stop flag go without a lock. wake_listener is the opposite end: it
 * connects to a loopback redirect address as a client and sends an error redirect.
 */
#include "auth/oauth/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <morvane/engine/text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t read_chunk = 1024;
// Checked before each read, not after it, so the buffer can pass the limit by almost one chunk:
// 16383 bytes plus a full 1024 gives 17407.
constexpr std::size_t head_limit = 16384;

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // Plus signs turn into spaces before the percent decoding, or an encoded plus would be lost as
    // well: "a+b%2Bc" becomes "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_lossy(percent_decode_bytes(spaced));
}

// The query's pairs; a repeated name keeps its last value.
std::map<std::string, std::string> query_pairs(std::string_view query) {
    std::map<std::string, std::string> pairs;
    // Each turn cuts one piece off the front. For "a=1&&b&a=2" the pieces are "a=1", an empty one
    // that is skipped, "b" with an empty value, and "a=2", which leaves a as "2".
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string name = form_decode(piece.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        pairs.insert_or_assign(name, value);
    }
    return pairs;
}

}  // namespace

std::string page(std::string_view title, std::string_view message) {
    // Title and message are escaped here, so callers pass plain text, even text taken from the
    // redirect. The doubled braces below are how fmt writes a literal brace in the styles.
    const std::string t = html_escape(title);
    return fmt::format(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0} · Morvane</title>\n"
        "<style>html,body{{height:100%;margin:0}}body{{display:flex;align-items:center;justify-content:center;"
        "min-height:100vh;font:15px/1.6 system-ui,-apple-system,\"Segoe UI\",sans-serif;background:#fbfbfa;"
        "color:#1c1c1a}}main{{max-width:32rem;padding:2rem;text-align:center}}h1{{font-size:1.25rem;"
        "font-weight:600;margin:0 0 .5rem}}p{{margin:0;color:#6b6b66}}@media (prefers-color-scheme:dark){{"
        "body{{background:#131313;color:#ededeb}}p{{color:#9a9a94}}}}</style></head>\n"
        "<body><main><h1>{0}</h1><p>{1}</p></main></body></html>\n",
        t, html_escape(message));
}

asio::awaitable<std::optional<std::string>> read_request_target(tcp::socket& socket,
                                                               std::chrono::milliseconds timeout) {
    std::string buffer;
    // One timer covers the whole request head. The wait is started anew for each chunk, but the
    // expiry stays where it was, so a peer sending a few bytes at a time gets no extra time.
    asio::steady_timer timer(socket.get_executor(), timeout);
    while (buffer.size() < 4 || (buffer.find("\r\n\r\n") == std::string::npos && buffer.size() < head_limit)) {
        std::array<char, read_chunk> chunk;
        // as_tuple turns errors into plain results. With || an operation that threw would not
        // count as the winner, and a failed read would then leave us waiting for the timer.
        auto read = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (read.index() == 1) co_return std::nullopt;  // the peer kept silent too long
        auto [ec, n] = std::get<0>(read);
        // A peer that closes early ends the loop without failing: whatever has arrived is still
        // parsed below.
        if (ec == asio::error::eof || (!ec && n == 0)) break;
        if (ec) co_return std::nullopt;
        buffer.append(chunk.data(), n);
    }
    const std::string text = utf8_lossy(buffer);
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at whitespace: "GET /cb?code=x HTTP/1.1" gives three pieces and the second is the
    // target. Neither the method nor the version is checked, and fewer than two pieces means no
    // target.
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    if (pieces.size() < 2) co_return std::nullopt;
    co_return std::string(pieces[1]);
}

asio::awaitable<void> respond(tcp::socket& socket, int status, std::string_view body) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    // Must be a named local: async_write does not copy the buffer, and this string lives in the
    // coroutine frame until the write is done.
    std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\nConnection: close\r\n\r\n{}",
        status, reason, body.size(), body);
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<FlowOutcome> capture_redirect(tcp::acceptor& acceptor, std::string state,
                                              std::chrono::milliseconds read_timeout) {
    for (;;) {
        // A new socket each time round; leaving the iteration with continue destroys it and so
        // closes that connection. Since connections are served in turn, a silent one delays the
        // next by up to read_timeout.
        tcp::socket socket(acceptor.get_executor());
        auto [accept_error] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (accept_error) {
            co_return FlowOutcome{FlowOutcome::Kind::Refused, "the loopback listener stopped accepting connections"};
        }
        const std::optional<std::string> target = co_await read_request_target(socket, read_timeout);
        // Each page is a named value: GCC 12 can destroy a temporary inside co_await twice.
        if (!target) {
            const std::string answer = page("Bad request", "That wasn't a sign-in redirect.");
            co_await respond(socket, 400, answer);
            continue;
        }
        const std::string absolute = "http://127.0.0.1" + *target;  // the parsed view points into it
        auto url = boost::urls::parse_uri(absolute);
        if (!url) {
            const std::string answer = page("Bad request", "Unreadable redirect URL.");
            co_await respond(socket, 400, answer);
            continue;
        }
        const auto pairs = url->has_query() ? query_pairs(url->encoded_query()) : std::map<std::string, std::string>{};
        // A request with no query, such as a browser asking for a site icon, gets a 404 and the
        // wait goes on.
        if (pairs.empty()) {
            co_await respond(socket, 404, "");
            continue;
        }
        const auto value = [&](const char* name) -> const std::string* {
            const auto found = pairs.find(name);
            return found == pairs.end() ? nullptr : &found->second;
        };
        const std::string* got_state = value("state");
        const std::string* error = value("error");
        const std::string* code = value("code");
        FlowOutcome outcome;
        // The state is checked first, error redirects included: only the browser this sign-in
        // sent to the authorization server can end it.
        if (!got_state || *got_state != state) {
            const std::string answer = page("Sign-in rejected", "The sign-in response did not match this request.");
            co_await respond(socket, 400, answer);
            outcome = {FlowOutcome::Kind::Refused,
                       "the authorization response carried the wrong `state` — the sign-in was not the one this app "
                       "started"};
        } else if (error) {
            const std::string* description = value("error_description");
            // With error "access_denied" and description "Cancelled" the page shows "Cancelled"
            // and the outcome reads "access_denied: Cancelled"; without a description the error
            // code stands in for it.
            const std::string message = description ? *description : *error;
            const std::string answer = page("Sign-in failed", message);
            co_await respond(socket, 200, answer);
            outcome = {FlowOutcome::Kind::Refused, *error + ": " + message};
        } else if (code && !code->empty()) {
            const std::string answer = page("Signed in", "You can close this tab and go back to Morvane.");
            co_await respond(socket, 200, answer);
            outcome = {FlowOutcome::Kind::Code, *code};
        } else {
            const std::string answer = page("Sign-in failed", "No authorization code.");
            co_await respond(socket, 400, answer);
            outcome = {FlowOutcome::Kind::Refused, "the authorization response carried no `code`"};
        }
        // The answer has been written or has failed by now, so the connection can go. Closing the
        // acceptor as well means no second redirect is taken, and the error_code overloads keep a
        // failed close from throwing the outcome away.
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        acceptor.close(ignored);
        co_return outcome;
    }
}

std::shared_ptr<RedirectListener> RedirectListener::start(tcp::acceptor acceptor, std::string state,
                                                          std::chrono::milliseconds lifetime,
                                                          std::chrono::milliseconds read_timeout, Deliver deliver) {
    auto listener = std::make_shared<RedirectListener>(std::move(acceptor));
    asio::co_spawn(listener->acceptor_.get_executor(),
                   listener->run(std::move(state), lifetime, read_timeout, std::move(deliver)), asio::detached);
    return listener;
}

asio::awaitable<void> RedirectListener::run(std::string state, std::chrono::milliseconds lifetime,
                                            std::chrono::milliseconds read_timeout, Deliver deliver) {
    // Keeps the listener alive until the coroutine ends, whether or not the owner still holds its
    // pointer.
    const std::shared_ptr<RedirectListener> self = shared_from_this();
    asio::steady_timer deadline(acceptor_.get_executor(), lifetime);
    // Whichever side ends first cancels the other, so the deadline also breaks off a pending
    // accept or read. Index 0 is the capture, index 1 the deadline.
    auto ended = co_await (capture_redirect(acceptor_, std::move(state), read_timeout) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A stop closes the acceptor, which makes a pending accept fail and capture_redirect return a
    // Refused outcome at index 0; the stopped_ test below keeps that from being delivered.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // A stop or the deadline decides nothing: whoever stopped the flow tells its await.
    if (ended.index() == 0 && !stopped_) deliver(std::get<0>(std::move(ended)));
}

// False means the address is not a plain http loopback one and nothing was sent. True means the
// exchange was tried, not that anyone answered.
asio::awaitable<bool> wake_listener(std::string redirect_uri) {
    auto url = boost::urls::parse_absolute_uri(redirect_uri);
    if (!url || url->scheme() != "http" || url->has_userinfo()) co_return false;
    const std::string host(url->encoded_host());
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") co_return false;
    // The parser reads "127.0.0.1.example/cb" as the address 127.0.0.1 and a path that does not
    // begin with "/": such a path means the host was longer than the address.
    const std::string_view path = url->encoded_path();
    if (!path.empty() && path.front() != '/') co_return false;
    // Existing query pairs stay in front: "/cb?x=1" becomes "/cb?x=1&error=access_denied" and so
    // on, while an empty path becomes "/" with the error as its whole query.
    const std::string target = fmt::format(
        "{}{}{}error=access_denied&error_description=Cancelled%20in%20Morvane",
        url->encoded_path().empty() ? "/" : std::string(url->encoded_path()),
        url->has_query() ? "?" + std::string(url->encoded_query()) : std::string(), url->has_query() ? "&" : "?");
    const std::string port = url->has_port() ? std::string(url->port()) : "80";
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, std::chrono::seconds(3));
    const auto exchange = [&]() -> asio::awaitable<void> {
        // The resolver takes an IPv6 address without the brackets a URL puts round it.
        const std::string name = host == "[::1]" ? "::1" : host;
        auto [resolve_error, found] =
            co_await resolver.async_resolve(name, port, asio::as_tuple(asio::use_awaitable));
        if (resolve_error) co_return;
        auto [connect_error, at] = co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
        if (connect_error) co_return;
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, url->encoded_authority());
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        if (write_error) co_return;
        // Reads and drops the answer until the peer closes, so that our side does not hang up
        // while the other is still writing; the timer bounds the wait.
        std::array<char, 1024> sink;
        for (;;) {
            auto [read_error, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (read_error) co_return;
        }
    };
    co_await (exchange() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return true;
}

void RedirectListener::stop() {
    // Posted, since the acceptor and the flag belong to the strand and the caller may be on
    // another thread. Flag and close share one handler, so run cannot resume between them and find
    // a closed acceptor with the flag unset.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->stopped_ = true;
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
}

}  // namespace morvane::engine::auth::oauth
