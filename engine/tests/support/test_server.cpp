/*
 * Runs a loopback HTTP server with fixed routes that misbehave on request: lost connections, cut
 * bodies, endless streams, huge headers. Four acceptors share one io_context and one thread: two
 * ordinary origins that can redirect to each other, one that accepts and stays silent, and one
 * that acts as a proxy. An ordinary request is read whole, stored as an echo under its path, and
 * then answered by the first route that matches. Tests steer the routes through the query and look
 * at the outcome through the counters and the stored echoes, which are shared between threads and
 * so atomic or locked.
 */
#include "support/test_server.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/encodings.hpp"

namespace morvane::engine::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Decodes form-style text: "a%2Bb+c" becomes "a+b c". An escape that is not two hex digits is kept
// as written; in "%4g" from_chars stops after the 4, so the end check fails.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int value = 0;
            auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (ec == std::errc() && end == text.data() + i + 3) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

// Splits on "&" and the first "=" before decoding, so an encoded "%26" stays inside its value, and
// "c=a=1" gives key "c" with value "a=1". A key without "=" gets an empty value. Repeated keys are
// all kept in the order they came, which the routes that take lists rely on.
std::multimap<std::string, std::string> query_of(std::string_view target) {
    std::multimap<std::string, std::string> params;
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return params;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        std::size_t eq = pair.find('=');
        params.emplace(percent_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return params;
}

// Two digits make one byte, and an odd last digit is dropped: "abc" gives the single byte 0xab.
// Text that is not hex makes stoi throw, which ends the connection in serve().
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::size_t number_param(const std::multimap<std::string, std::string>& params, const std::string& key,
                         std::size_t fallback) {
    auto it = params.find(key);
    if (it == params.end()) return fallback;
    // from_chars leaves value alone when it finds no number or one too large, so the fallback
    // stands in those cases as well. Trailing text is ignored: "12x" gives 12.
    std::size_t value = fallback;
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
    return value;
}

}  // namespace

struct TestServer::Impl {
    asio::io_context io;
    tcp::acceptor first{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::acceptor second{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::acceptor silent{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::acceptor proxy{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string first_origin, second_origin, silent_origin_text, proxy_origin_text;
    // Atomic because the server's thread counts while the test's thread reads.
    std::atomic<std::size_t> first_connections{0};
    std::atomic<std::size_t> abandoned{0};
    std::map<std::string, std::size_t> flaky_hits;  // only touched on the server's thread
    mutable std::mutex seen_mutex;
    // std::less<> lets seen() look up a string_view without building a string.
    std::map<std::string, std::string, std::less<>> seen_by_path;  // the echo of each path's latest request
    // Holding the sockets is what keeps the silent connections open; a destroyed socket would
    // close and the client would notice.
    std::vector<tcp::socket> held;
    std::thread thread;

    Impl() {
        first_origin = fmt::format("http://127.0.0.1:{}", first.local_endpoint().port());
        second_origin = fmt::format("http://127.0.0.1:{}", second.local_endpoint().port());
        silent_origin_text = fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port());
        proxy_origin_text = fmt::format("http://127.0.0.1:{}", proxy.local_endpoint().port());
        // The loops are queued before the thread starts, because run() returns at once without
        // work. The origin texts are complete by then too, so they can be read later without a
        // lock.
        asio::co_spawn(io, accept_proxy(), asio::detached);
        asio::co_spawn(io, accept(first, second_origin, &first_connections), asio::detached);
        asio::co_spawn(io, accept(second, first_origin, nullptr), asio::detached);
        asio::co_spawn(io, hold(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Ends the loops where they stand, endless streams included. The join must come before the
        // members go; io is declared first and so outlives the sockets and acceptors built on it.
        io.stop();
        thread.join();
    }

    asio::awaitable<void> accept(tcp::acceptor& acceptor, std::string other, std::atomic<std::size_t>* counter) {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // Counted on accept, so a connection that carries several requests counts once and one
            // that sends nothing counts too.
            if (counter) ++*counter;
            asio::co_spawn(io, serve(std::move(socket), other), asio::detached);
        }
    }

    // Keeps every connection open and reads nothing, like a peer that has hung.
    asio::awaitable<void> hold() {
        for (;;) held.push_back(co_await silent.async_accept(asio::use_awaitable));
    }

    asio::awaitable<void> accept_proxy() {
        for (;;) asio::co_spawn(io, serve_proxy(co_await proxy.async_accept(asio::use_awaitable)), asio::detached);
    }

    // Answers in place of the origin, so a test sees that the request came through it.
    asio::awaitable<void> serve_proxy(tcp::socket socket) {
        beast::flat_buffer buffer;
        try {
            for (;;) {
                Request request;
                co_await http::async_read(socket, buffer, request, asio::use_awaitable);
                Response response{http::status::ok, request.version()};
                response.set(http::field::content_type, "text/plain");
                // The constant is compared as it stands after "Basic ", so it has to be in its
                // encoded form already. A refused client may try again on the same connection,
                // since a 407 does not end the loop.
                if (request[http::field::proxy_authorization] != "Basic " + std::string(TestServer::proxy_credentials)) {
                    response.result(http::status::proxy_authentication_required);
                    response.set(http::field::proxy_authenticate, "Basic realm=\"test\"");
                } else {
                    // A client that uses a proxy for plain HTTP sends the full URL as the target,
                    // so the body shows which address was asked for.
                    response.body() = fmt::format("proxied {} {}", request.method_string(), request.target());
                }
                const bool keep_alive = request.keep_alive();
                co_await send(socket, request, std::move(response));
                if (!keep_alive) break;
            }
        } catch (const std::exception&) {
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> serve(tcp::socket socket, std::string other) {
        // Kept across requests, because a read may already have taken in the start of the next
        // one. The parser below is made afresh, as it can read just one message.
        beast::flat_buffer buffer;
        try {
            for (;;) {
                // Beast's default body limit (1 MiB) would refuse the tunnel's 10 MB echo.
                http::request_parser<http::string_body> parser;
                // 64 << 20 is 67,108,864 bytes, or 64 MiB.
                parser.body_limit(std::uint64_t{64} << 20);
                co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
                Request request = parser.release();
                const bool keep_alive = request.keep_alive();
                // A route may close the socket and return normally. The next read then fails, and
                // the catch below ends the loop.
                co_await answer(socket, request, other);
                if (!keep_alive) break;
            }
        } catch (const std::exception&) {
            // The client went away or sent a target the routes cannot read: drop the connection.
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Ends an answer that has its whole body in memory. The response is taken by value so that it
    // lives in this coroutine until the write is done.
    asio::awaitable<void> send(tcp::socket& socket, const Request& request, Response response) {
        response.keep_alive(request.keep_alive());
        // prepare_payload would replace chunked coding with a Content-Length, so an answer that a
        // route has marked as chunked is left as it is.
        if (!response.has_content_length() && !response.chunked()) response.prepare_payload();
        if (request.method() == http::verb::head) {
            // The length a GET would get, and no body.
            http::response_serializer<http::string_body> head{response};
            co_await http::async_write_header(socket, head, asio::use_awaitable);
            co_return;
        }
        co_await http::async_write(socket, response, asio::use_awaitable);
    }

    // Gives the request line without its version, the fields in the order they are stored, an
    // empty line and the body: "POST /echo\nHost: h\n\nhi".
    static std::string echo_of(const Request& request) {
        std::string text = fmt::format("{} {}\n", request.method_string(), request.target());
        for (const auto& field : request) text += fmt::format("{}: {}\n", field.name_string(), field.value());
        return text + "\n" + request.body();
    }

    using Frames = std::function<std::string(std::size_t)>;

    // A chunked answer: `frame(i)` for each i below `count` (0: until the client leaves),
    // `delay` apart; a cut answer closes the connection instead of ending its body.
    asio::awaitable<void> send_chunks(tcp::socket& socket, const Request& request, std::size_t count,
                                      std::chrono::milliseconds delay,
                                      const Frames& frame,
                                      std::string_view content_type = "text/plain", bool cut = false) {
        // An empty_body message lets the header go out alone; the chunks are then framed and
        // written by hand.
        http::response<http::empty_body> head{http::status::ok, request.version()};
        head.set(http::field::content_type, content_type);
        head.chunked(true);
        head.keep_alive(request.keep_alive());
        http::response_serializer<http::empty_body> serializer{head};
        co_await http::async_write_header(socket, serializer, asio::use_awaitable);
        asio::steady_timer timer(io);
        try {
            for (std::size_t i = 0; count == 0 || i < count; ++i) {
                // The first chunk goes out at once, so 3 chunks 100 ms apart take about 200 ms.
                if (i > 0 && delay.count() > 0) {
                    timer.expires_after(delay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                std::string chunk = frame(i);
                co_await asio::async_write(socket, http::make_chunk(asio::buffer(chunk)), asio::use_awaitable);
            }
        } catch (const boost::system::system_error&) {
            // A client that left is noticed when a write fails, so the count can lag behind the
            // disconnect by a chunk or more. Rethrowing lets serve() drop the connection.
            ++abandoned;
            throw;
        }
        if (cut) {
            // Closing without the final zero-length chunk lets the client tell that the body was
            // cut short.
            socket.close();
            co_return;
        }
        co_await asio::async_write(socket, http::make_chunk_last(), asio::use_awaitable);
    }

    static std::string numbered_chunk(std::size_t i) { return fmt::format("chunk {}\n", i); }

    // Routes are tried from top to bottom. Those that use up `response` fall through to the send()
    // at the end, while those that write to the socket themselves return early. A parameter that
    // cannot be converted throws, and serve() then drops the connection without an answer.
    asio::awaitable<void> answer(tcp::socket& socket, const Request& request, const std::string& other) {
        const std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        const auto params = query_of(target);
        {
            // Stored before any route runs, so a client that has its answer finds its request in
            // seen(), and so do requests whose connection is then dropped. The key leaves out the
            // query.
            const std::lock_guard lock(seen_mutex);
            seen_by_path[path] = echo_of(request);
        }
        Response response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain");

        auto redirect = [&](std::string location) {
            response.result(http::status::found);
            response.set(http::field::location, location);
        };

        if (path == "/hello") {
            response.body() = "hello";
        } else if (path.starts_with("/flaky/")) {
            // The first `fails` requests of each key lose their connection unanswered.
            const std::size_t seen = flaky_hits[path.substr(7)]++;
            const auto fails = params.find("fails");
            if (fails != params.end() && seen < std::stoul(fails->second)) {
                socket.close();
                co_return;
            }
            response.body() = fmt::format(R"({{"attempt": {}}})", seen + 1);
        } else if (path.starts_with("/status/")) {
            response.result(static_cast<unsigned>(std::stoul(path.substr(8))));
        } else if (path.starts_with("/redirect/")) {
            // "/redirect/3" leads through 2 and 1 to 0, so the client follows three redirects
            // before it reads "redirected".
            const std::size_t left = std::stoul(path.substr(10));
            if (left == 0) {
                response.body() = "redirected";
            } else {
                redirect(fmt::format("/redirect/{}", left - 1));
            }
        } else if (path.starts_with("/redirect-with/")) {
            // The status sits between character 15 and the next slash.
            // "/redirect-with/307/echo?x=1" answers 307 with the location "/echo?x=1"; taking it
            // from target rather than path keeps the query. Without a second slash the substr
            // below throws and the connection is dropped.
            const std::size_t slash = path.find('/', 15);
            response.result(static_cast<unsigned>(std::stoul(path.substr(15, slash - 15))));
            response.set(http::field::location, target.substr(slash));
        } else if (path == "/bytes") {
            auto it = params.find("hex");
            response.set(http::field::content_type, "application/octet-stream");
            response.body() = it == params.end() ? std::string() : from_hex(it->second);
        } else if (path == "/two-cookies") {
            // insert adds a second field of the same name, where set would replace the first.
            response.insert(http::field::set_cookie, "a=1");
            response.insert(http::field::set_cookie, "b=2");
            // The byte 0xE9 is "é" in Latin-1 but not valid UTF-8 on its own, so this header value
            // is not UTF-8 text.
            response.set("x-raw", std::string("caf\xE9"));
        } else if (path.starts_with("/to-other/")) {
            // Character 9 is the slash after "to-other", so "/to-other/hello?x=1" leads to
            // "/hello?x=1" on the other origin.
            redirect(other + target.substr(9));
        } else if (path == "/echo" || path.starts_with("/items/")) {
            response.body() = echo_of(request);
        } else if (path.starts_with("/token/")) {
            // Accepts only the fresh token; otherwise says the token expired in the way KIND names.
            const std::string kind = path.substr(7);
            if (request[http::field::authorization] == "Bearer fresh") {
                response.body() = "welcome";
            } else if (kind == "401") {
                response.result(http::status::unauthorized);
            } else if (kind == "403-challenge") {
                response.result(http::status::forbidden);
                // The name and value are in capitals, so a client that looks for the lower-case
                // spelling alone misses them.
                response.set(http::field::www_authenticate, R"(Bearer ERROR="INVALID_TOKEN")");
            } else {
                response.result(http::status::forbidden);
                response.body() = R"({"code":"ExpiredToken"})";
            }
        } else if (path == "/slow") {
            const std::chrono::milliseconds delay(number_param(params, "delay_ms", 100));
            const Frames frames = numbered_chunk;
            // Zero means endless to send_chunks, so chunks=0 streams until the client leaves.
            const std::size_t chunks = number_param(params, "chunks", 3);
            co_await send_chunks(socket, request, chunks, delay, frames);
            co_return;
        } else if (path == "/chunked") {
            const std::chrono::milliseconds delay(0);
            const Frames frames = numbered_chunk;
            co_await send_chunks(socket, request, 3, delay, frames);
            co_return;
        } else if (path == "/events") {
            const std::chrono::milliseconds delay(number_param(params, "delay_ms", 20));
            const Frames frames = [](std::size_t i) { return fmt::format("data: event {}\n\n", i); };
            // Endless unless a count is given; a client that stops reading such a stream shows up
            // in abandoned_streams().
            const std::size_t count = number_param(params, "count", 0);
            co_await send_chunks(socket, request, count, delay, frames, "text/event-stream");
            co_return;
        } else if (path == "/frames") {
            std::vector<std::string> frames;
            auto [begin, end] = params.equal_range("hex");
            // Each `hex` parameter becomes one chunk, in query order, so a test decides exactly
            // where the body is split.
            for (auto it = begin; it != end; ++it) frames.push_back(from_hex(it->second));
            // An empty list would pass a count of 0, which means endless, and the lambda below
            // would then index past the vector.
            if (frames.empty()) frames.emplace_back();
            const std::chrono::milliseconds delay(number_param(params, "delay_ms", 50));
            // Borrows the vector, which lives in this coroutine until send_chunks has finished.
            const Frames frame = [&](std::size_t i) { return frames[i]; };
            const bool cut = number_param(params, "cut", 0) == 1;
            co_await send_chunks(socket, request, frames.size(), delay, frame, "text/plain", cut);
            co_return;
        } else if (path.starts_with("/encoded/")) {
            const std::string coding = path.substr(9);
            response.set(http::field::content_encoding, coding);
            // The same name picks the coding and labels it in the header, and the text is
            // sample_text(), so a test can compare what it decoded.
            response.body() = encode(coding, sample_text());
        } else if (path == "/set-cookie") {
            auto [begin, end] = params.equal_range("c");
            // Each `c` becomes a Set-Cookie field of its own, in query order.
            for (auto it = begin; it != end; ++it) response.insert(http::field::set_cookie, it->second);
        } else if (path == "/reply") {
            response.set(http::field::content_type, "application/json");
            auto [begin, end] = params.equal_range("header");
            for (auto it = begin; it != end; ++it) {
                const std::size_t colon = it->second.find(':');
                // Splits at the first colon, so a value may contain more of them. insert adds to
                // the fields already there: a content-type given here joins the JSON one and does
                // not replace it.
                response.insert(it->second.substr(0, colon), it->second.substr(colon + 1));
            }
            const auto body = params.find("body");
            response.body() = body == params.end() ? std::string() : body->second;
        } else if (path == "/cookies") {
            response.body() = std::string(request[http::field::cookie]);
        } else if (path == "/large") {
            // The default is 1 << 20, which is 1,048,576 bytes.
            response.body() = large_body(number_param(params, "bytes", 1 << 20));
            // Without a length announced, as servers that stream what they write answer.
            if (number_param(params, "chunked", 0) == 1) response.chunked(true);
        } else if (path == "/location") {
            auto to = params.find("to");
            redirect(to == params.end() ? std::string("/hello") : to->second);
        } else if (path == "/big-header") {
            // Written by hand: the server's own header fields are limited to 64 KiB.
            const std::string head = fmt::format("HTTP/1.1 200 OK\r\nx-big: {}\r\ncontent-length: 2\r\n\r\nok",
                                                 std::string(number_param(params, "bytes", 1 << 20), 'h'));
            // Goes around send(), so the head is the fixed text above with a two-byte body,
            // whatever the request said about keeping the connection.
            co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
            co_return;
        } else if (path.starts_with("/deep/")) {
            response.set(http::field::content_type, "application/json");
            response.body() = deep_json(number_param(params, "levels", 100'000));
        } else if (path == "/endless") {
            const std::chrono::milliseconds delay(0);
            const std::string block(64 * 1024, 'x');
            const Frames frames = [&](std::size_t) { return block; };
            // A count of 0 with no delay writes 64 KiB blocks as fast as the client takes them,
            // until it leaves.
            co_await send_chunks(socket, request, 0, delay, frames, "application/json");
            co_return;
        } else if (path == "/zstd-zeros") {
            response.set(http::field::content_encoding, "zstd");
            response.body() = zstd_zeros(number_param(params, "bytes", 1 << 20));
        } else if (path == "/gzip-zeros") {
            response.set(http::field::content_encoding, "gzip");
            response.body() = gzip_zeros(number_param(params, "bytes", 1 << 20));
        } else {
            // An unknown path still has its echo stored above.
            response.result(http::status::not_found);
        }
        co_await send(socket, request, std::move(response));
    }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {}
TestServer::~TestServer() = default;

const std::string& TestServer::origin() const { return impl_->first_origin; }
const std::string& TestServer::other_origin() const { return impl_->second_origin; }
const std::string& TestServer::silent_origin() const { return impl_->silent_origin_text; }
const std::string& TestServer::proxy_origin() const { return impl_->proxy_origin_text; }
std::size_t TestServer::connections() const { return impl_->first_connections.load(); }
std::size_t TestServer::abandoned_streams() const { return impl_->abandoned.load(); }

// Gives the latest request alone, and empty text for a path that was not asked for. The argument
// is a path without a query, as that is how answer() stores it.
std::string TestServer::seen(std::string_view path) const {
    const std::lock_guard lock(impl_->seen_mutex);
    const auto it = impl_->seen_by_path.find(path);
    return it == impl_->seen_by_path.end() ? std::string() : it->second;
}

bool TestServer::wait_for_abandoned_streams(std::size_t count) const {
    // Up to 1000 naps of 10 ms, so about 10 s at most. The final test is for equality: more
    // abandoned streams than expected also gives false.
    for (int i = 0; i < 1000 && abandoned_streams() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return abandoned_streams() == count;
}

// The text is copied out before probe is destroyed. Its acceptors close with it, so connections to
// this address are refused as long as nothing else takes the port.
std::string TestServer::closed_origin() {
    TestServer probe;
    return probe.silent_origin();
}

const std::string& TestServer::sample_text() {
    // Built once, on first use, in a way the language makes safe across threads; the server's
    // thread and the tests both ask for it. The reference stays valid from then on.
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < 200; ++i) out += fmt::format("line {} of the sample text, encoded on the way\n", i);
        return out;
    }();
    return text;
}

std::string TestServer::deep_json(std::size_t levels) {
    std::string out;
    // Each level adds five characters in front and one brace behind, plus the 1 in the middle: two
    // levels give {"a":{"a":1}}, 13 characters.
    out.reserve(levels * 6 + 1);
    for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
    out += '1';
    out.append(levels, '}');
    return out;
}

// Repeats a 37-byte pattern and cuts the last copy to fit, so 40 bytes are one whole pattern and
// then "012". Any shift or loss in transfer changes the text, and a test can rebuild it from the
// size alone.
std::string TestServer::large_body(std::size_t bytes) {
    static constexpr std::string_view pattern = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) out.append(pattern.substr(0, std::min(pattern.size(), bytes - out.size())));
    return out;
}

}  // namespace morvane::engine::testing
