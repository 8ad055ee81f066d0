/*
 * Serves two loopback origins from one background thread, with replies computed by handlers the
 * test supplies. Each accepted connection gets its own coroutine, which reads a request, records
 * it, asks the handler of its origin for a reply, waits out any delay and writes the answer, until
 * the client is done with the connection. The handlers and origin texts are set before the thread
 * starts and stay unchanged, so the record of requests is the one thing that the mutex guards.
 */
#include "support/route_server.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace morvane::engine::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct RouteServer::Impl {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed,
    // so clients can connect even before the thread runs.
    tcp::acceptor first{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::acceptor second{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string first_origin, second_origin;
    Handler first_handler, second_handler;
    mutable std::mutex mutex;
    std::vector<SeenRequest> seen;
    std::thread thread;

    Impl(Handler a, Handler b) : first_handler(std::move(a)), second_handler(std::move(b)) {
        first_origin = fmt::format("http://127.0.0.1:{}", first.local_endpoint().port());
        second_origin = fmt::format("http://127.0.0.1:{}", second.local_endpoint().port());
        // Both loops are queued before the thread starts, because run() returns at once when it
        // has no work.
        asio::co_spawn(io, accept(first, false), asio::detached);
        asio::co_spawn(io, accept(second, true), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Stops without finishing open connections. The thread has to be joined before the members
        // it uses go away; io is declared first and so destroyed last, along with the coroutines
        // still suspended in it.
        io.stop();
        thread.join();
    }

    asio::awaitable<void> accept(tcp::acceptor& acceptor, bool other) {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket), other), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket, bool other) {
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request<http::string_body> request;
                co_await http::async_read(socket, buffer, request, asio::use_awaitable);
                const std::string target(request.target());
                {
                    // Recording comes before the handler, so a request is in seen() by the time
                    // its client has an answer. The lock is released before the handler runs,
                    // which lets a handler call seen() itself.
                    std::lock_guard lock(mutex);
                    seen.push_back({other, target, std::string(request[http::field::authorization]),
                                    std::string(request["x-amz-security-token"])});
                }
                const Handler& handler = other ? second_handler : first_handler;
                // The handler runs on the server's single thread, so one that blocks holds up the
                // other connections; a wait belongs in the reply's delay. An origin without a
                // handler answers 404.
                RouteReply reply = handler ? handler(target) : RouteReply{404, "not found", {}, {}};
                if (reply.delay.count() > 0) {
                    asio::steady_timer timer(io, reply.delay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
                response.set(http::field::content_type, reply.content_type);
                if (!reply.location.empty()) response.set(http::field::location, reply.location);
                response.body() = std::move(reply.body);
                response.keep_alive(request.keep_alive());
                // Derives Content-Length from the body, so it has to come after the body is set.
                response.prepare_payload();
                co_await http::async_write(socket, response, asio::use_awaitable);
                if (!request.keep_alive()) break;
            }
        } catch (const std::exception&) {
        }
        // The client may have closed the connection already; the error_code overload keeps
        // shutdown from throwing then.
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
};

RouteServer::RouteServer(Handler first, Handler other)
    : impl_(std::make_unique<Impl>(std::move(first), std::move(other))) {}
RouteServer::~RouteServer() = default;

const std::string& RouteServer::origin() const { return impl_->first_origin; }
const std::string& RouteServer::other_origin() const { return impl_->second_origin; }

// Returns a copy made under the lock, since the server's thread may be adding to the list.
std::vector<SeenRequest> RouteServer::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

namespace {

// "a%20b" becomes "a b", while a "%" with fewer than two characters after it is kept as text. A
// "+" stays a "+".
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

RouteReply RouteServer::from_folder(const std::filesystem::path& root, const std::string& target) {
    // The query is cut off before decoding, so an encoded "%3F" in a file name is not taken for
    // the start of a query.
    const std::string path = percent_decoded(target.substr(0, target.find('?')));
    // Checked after decoding, so "%2e%2e" is refused like "..". A file name with two dots in a row
    // is refused too.
    if (path.find("..") != std::string::npos) return {404, "not found", {}, {}};
    // relative_path() drops the leading slash; joining an absolute path would replace root
    // altogether. "/a%20b.txt?v=1" opens "a b.txt" under root.
    std::ifstream in(root / std::filesystem::path(path).relative_path(), std::ios::binary);
    if (!in) return {404, "<html>not found</html>", {}, {}};
    std::stringstream text;
    text << in.rdbuf();
    return {200, text.str(), {}, {}};
}

}  // namespace morvane::engine::testing
