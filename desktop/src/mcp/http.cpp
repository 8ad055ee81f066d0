/*
 * Serves MCP over HTTP on the loopback interface, with one coroutine accepting connections and one
 * more for each connection. start binds the port and spawns accept_loop, which takes a place under
 * the connection cap and spawns serve; serve then reads, checks, routes and answers requests until
 * the connection ends. The shared State is kept alive by the coroutines that hold it, so they can
 * outlast the HttpServer handle. Stopping goes through shut_down, which relies on the stopping
 * flag and each connection's busy flag to tell idle connections from those still answering.
 */
#include "mcp/http.hpp"

#include <array>
#include <cstdio>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "mcp/http_connection.hpp"
#include "morvane/engine/run_on.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp {

namespace detail {

Response json_response(const Request& request, http::status status, const Json& body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, "application/json");
    // The replace handler swaps invalid UTF-8 for the replacement character; with the default
    // handler dump would throw.
    response.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

Response rpc_failure(const Request& request, http::status status, int code, std::string message) {
    return json_response(request, status, rpc_error_body(code, std::move(message)));
}

// The id is null because these errors are not tied to a request id that was read, which is what
// JSON-RPC prescribes for that case.
Json rpc_error_body(int code, std::string message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::move(message);
    Json body = Json::object();
    body["jsonrpc"] = "2.0";
    body["id"] = nullptr;
    body["error"] = std::move(error);
    return body;
}

Response plain(const Request& request, http::status status, std::string text) {
    Response response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(text);
    return response;
}

// The view points into the request's own storage, so it must not outlive the request. Field names
// match without regard to case.
std::optional<std::string_view> header(const Request& request, std::string_view name) {
    const auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// Without an Accept header only JSON counts as accepted, so an event stream has to be asked for.
// Otherwise the type may stand anywhere in the value: "application/json, text/event-stream"
// accepts both.
bool accepts(const Request& request, std::string_view type) {
    const auto accept = header(request, "Accept");
    if (!accept) return type == "application/json";
    return accept->find(type) != std::string_view::npos || accept->find("*/*") != std::string_view::npos;
}

}  // namespace detail

namespace {

using namespace detail;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t max_body = HttpServer::max_body;
constexpr std::size_t max_header = 16 * 1024;
// One deadline for the whole body, not for each read.
constexpr std::chrono::seconds body_timeout{60};
constexpr std::chrono::seconds idle_timeout{120};
// After refusing a body the rest of it is read and dropped for a moment, so the close does not
// reset the connection before the client has read the answer.
constexpr std::chrono::seconds linger_timeout{2};
constexpr std::size_t linger_bytes = 8 * 1024 * 1024;

// An answer goes out as one buffer, written within its deadline: every answer is whole before it
// is sent, and Beast's asynchronous message writer took a seventh of this unit's compile time.
asio::awaitable<beast::error_code> write_answer(Connection& connection, const Response& response) {
    // The caller must have run prepare_payload, since the head is written out here as it stands.
    // bytes lives in the coroutine frame and so outlasts the asynchronous write.
    std::ostringstream out;
    out << response;
    const std::string bytes = std::move(out).str();
    connection.stream.expires_after(write_timeout);
    auto [error, written] = co_await asio::async_write(connection.stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return error;
}

// A body over the limit is answered, not reset: the client can show why its call failed.
asio::awaitable<void> refuse_body(Connection& connection, const Request& head) {
    Response refused = rpc_failure(head, http::status::payload_too_large, -32600,
                                   fmt::format("The request body is larger than the {} MiB this server reads.", max_body >> 20));
    // The unread body is still on the wire, so no next request could be found on this connection.
    refused.keep_alive(false);
    refused.prepare_payload();
    if (co_await write_answer(connection, refused)) co_return;
    beast::error_code ignored;
    // Closing only the sending side tells the client that the answer is complete while this side
    // can still read.
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once before the loop, so the two seconds cover all the reads together. The loop also
    // ends at 8 MiB, or when the client closes.
    connection.stream.expires_after(linger_timeout);
    std::array<char, 16384> sink{};
    for (std::size_t dropped = 0; dropped < linger_bytes;) {
        auto [error, read] = co_await connection.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        dropped += read;
    }
}

// Runs on the connection's strand and holds shared ownership of both state and connection until it
// returns. The buffer sits outside the loop because a read may bring in the start of the next
// request, while the parser is made anew as it can take only one message.
asio::awaitable<void> serve(StatePtr state, std::shared_ptr<Connection> connection) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_header);
        parser.body_limit(max_body);
        // A new connection must send its head soon; a kept-alive one may wait for its next
        // request, for less while every place is taken.
        if (!first) connection->slot.idle();
        const auto idle = connection->slot.full() ? std::chrono::steady_clock::duration(engine::server::idle_when_full)
                                                  : std::chrono::steady_clock::duration(idle_timeout);
        // Bytes left in the buffer mean that the next request has already begun, so it gets the
        // head deadline like a new connection, not the longer idle time.
        connection->stream.expires_after(first || buffer.size() != 0
                                             ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(state->limits.head_deadline)
                                             : idle);
        auto [head_error, head_read] =
            co_await http::async_read_header(connection->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)head_read;
        // A Content-Length over the limit shows up as soon as the head is parsed, before the body
        // is read.
        if (head_error == http::error::body_limit) {
            co_await refuse_body(*connection, parser.get());
            break;
        }
        // A client that closed, a deadline that passed or a malformed head all end the connection
        // without an answer.
        if (head_error) break;
        // From here until the answer is written, shut_down passes this connection over.
        connection->busy = true;
        connection->slot.busy();
        const auto target = std::string_view(parser.get().target().data(), parser.get().target().size());
        // Drops the query, so "/mcp?x=1" is routed as "/mcp"; without a question mark the whole
        // target is kept.
        const auto path = target.substr(0, target.find('?'));
        bool keep = parser.get().keep_alive();
        // A request without a body is done after its head and skips this second read.
        if (!parser.is_done()) {
            connection->stream.expires_after(body_timeout);
            auto [body_error, body_read] =
                co_await http::async_read(connection->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)body_read;
            // A chunked body announces no length, so its excess is found only while reading.
            if (body_error == http::error::body_limit) {
                co_await refuse_body(*connection, parser.get());
                break;
            }
            // Cut short: the connection ends.
            if (body_error) break;
        }
        Request request = parser.release();

        Answer answer;
        // Answered before any token check, so a health probe needs no credentials.
        if (path == "/healthz") {
            if (request.method() == http::verb::get) {
                answer.response = Response{http::status::ok, request.version()};
                answer.response.set(http::field::content_type, "application/json");
                answer.response.body() = R"({"ok":true})";
            } else {
                answer.response = plain(request, http::status::method_not_allowed, "Method Not Allowed");
            }
        } else if (path == "/mcp") {
            // The token is checked before Host and Origin, so a client without it gets 401
            // whatever those headers hold.
            if (!bearer_authorised(header(request, "Authorization"), state->token)) {
                Json body = Json::object();
                body["error"] = "unauthorized";
                body["message"] =
                    "Missing or invalid bearer token. Copy the token from Morvane → Settings → AI → Agent access (MCP).";
                answer.response = json_response(request, http::status::unauthorized, body);
                answer.response.set(http::field::www_authenticate, "Bearer realm=\"morvane\"");
                // A client without the token holds no place the agent may need.
                keep = false;
            } else if (const auto host = header(request, "Host"); !host || !loopback_host(*host)) {
                // A missing Host is refused just like a foreign one.
                answer.response = plain(request, http::status::forbidden, "Forbidden: the Host is not a loopback name");
            } else if (const auto origin = header(request, "Origin"); origin && !loopback_origin(*origin)) {
                // A missing Origin passes, since programs other than browsers usually send none.
                answer.response = plain(request, http::status::forbidden, "Forbidden: the Origin is not a loopback origin");
            } else {
                const auto request_session = session_header(header(request, "mcp-session-id"));
                std::optional<std::pair<ClientIdentity, bool>> captured;
                // Only a POST body is examined for a client identity, and it is noted before the
                // request is served.
                if (request.method() == http::verb::post) {
                    captured = capture_client(request.body(), header(request, "User-Agent"));
                    if (captured) state->shared->identities->set_last(captured->first);
                }
                answer = co_await serve_mcp(state, *connection, buffer, request);
                if (captured) {
                    // The client's own session id comes first. A request without one may be given
                    // its id in the answer, so the identity can be bound only after serve_mcp
                    // returns; with neither id nothing is bound.
                    auto session = request_session;
                    if (!session) {
                        const auto assigned = answer.response.find("mcp-session-id");
                        if (assigned != answer.response.end()) session = std::string(assigned->value());
                    }
                    if (session) state->shared->identities->bind(*session, captured->first, captured->second);
                }
            }
        } else {
            answer.response = plain(request, http::status::not_found, "Not Found");
        }
        // An event stream has no whole answer to write: stream_events takes over the connection,
        // which closes once it returns.
        if (answer.event_stream) {
            co_await stream_events(state, *connection, request, answer.stream_session);
            break;
        }
        // Sets the Connection header to match keep, and prepare_payload then sets the length from
        // the finished body.
        answer.response.keep_alive(keep);
        answer.response.prepare_payload();
        const auto write_error = co_await write_answer(*connection, answer.response);
        // Cleared only after the write, so a stop does not cut an answer short, and before
        // stopping is read. shut_down sets stopping and then reads busy, so at least one side
        // notices the other and the connection does not linger idle.
        connection->busy = false;
        if (write_error || !keep || state->stopping.load()) break;
    }
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.socket().close(ignored);
}

// Runs on the state's strand until a stop or until the acceptor is found closed. The refusal text
// is built once, as it is the same for every client over the cap.
asio::awaitable<void> accept_loop(StatePtr state) {
    asio::steady_timer pause(state->strand);
    const std::string over_cap =
        rpc_error_body(-32000, fmt::format("The MCP server has {} connections open, as many as it allows; try again shortly.",
                                           state->limits.max_connections))
            .dump();
    while (!state->stopping.load()) {
        // Each connection gets its own strand on the underlying executor: its handlers never
        // overlap, while different connections need not wait for each other.
        auto connection_strand = asio::make_strand(state->strand.get_inner_executor());
        auto [error, socket] = co_await state->acceptor.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
        // shut_down closes the acceptor, which ends the wait with an error, so stopping is checked
        // first to keep a normal stop from being recorded as a failure.
        if (state->stopping.load()) break;
        if (error) {
            if (!state->acceptor.is_open()) {
                std::fprintf(stderr, "mcp: server error: %s\n", error.message().c_str());
                state->failed = true;
                break;
            }
            // Errors such as running out of file descriptors would return at once on each retry;
            // the pause keeps the loop from spinning.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // The slot needs its closing callback before the connection exists, so the callback gets
        // this empty box, filled in below. Its pointer is weak, so the callback does not keep the
        // connection alive.
        auto made_room = std::make_shared<std::weak_ptr<Connection>>();
        auto slot = state->cap.take(engine::server::close_on_own_executor(made_room));
        if (!slot) {
            engine::server::refuse_over_cap(socket.native_handle(), "application/json", over_cap);
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), std::move(slot));
        *made_room = connection;
        {
            std::lock_guard lock(state->mutex);
            // Pruning on each accept keeps the list from growing with every connection ever
            // served.
            std::erase_if(state->connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
            state->connections.push_back(connection);
        }
        asio::co_spawn(connection->stream.get_executor(), serve(state, connection), asio::detached);
    }
    // Cancelling the timer wakes only a wait that has already begun; the flag tells a later
    // shut_down that there is nothing to wait for.
    state->loop_done = true;
    state->finished.cancel();
}

// On the state's strand. Requests in progress finish and answer (a stop fails the calls
// they wait for first); idle connections close now.
asio::awaitable<void> shut_down(StatePtr state, std::chrono::seconds wait) {
    // Set before the acceptor closes, so accept_loop takes the resulting error for a stop.
    state->stopping = true;
    beast::error_code ignored;
    state->acceptor.close(ignored);
    std::vector<std::weak_ptr<Connection>> connections;
    // Declared outside the lock's scope, so whatever clear hands over is destroyed after the mutex
    // is free.
    std::vector<std::shared_ptr<McpServer>> gone;
    {
        std::lock_guard lock(state->mutex);
        connections.swap(state->connections);
        state->sessions.clear(gone);
    }
    gone.clear();
    for (const auto& weak : connections) {
        auto connection = weak.lock();
        // A busy connection ends by itself: serve sees stopping once its answer is written.
        if (!connection || connection->busy.load()) continue;
        // On the connection's own strand, where its read may be waiting.
        co_await engine::run_on(connection->stream.get_executor(), [&] {
            beast::error_code closing;
            connection->stream.socket().shutdown(tcp::socket::shutdown_both, closing);
            // Closing makes the waiting read fail, which takes serve out of its loop.
            connection->stream.socket().close(closing);
        });
    }
    if (!state->loop_done) {
        // Waits for the accept loop alone, for at most the given time; requests still in progress
        // may outlast this call.
        asio::steady_timer limit(state->strand, wait);
        co_await (state->finished.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

}  // namespace

// Every step up to listening runs before the return, so a port in use comes back as an error here
// and no coroutine is started.
Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, std::uint16_t port,
                                                      std::string token, std::shared_ptr<ServerShared> shared, Limits limits) {
    const auto bind_failure = [port](const beast::error_code& error) {
        return Error::format("mcp: bind 127.0.0.1:{}: {}", port, error.message());
    };
    beast::error_code error;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), port);
    if (acceptor.open(wanted.protocol(), error); error) return bind_failure(error);
    // On POSIX systems this lets a restarted server take the same port while old connections are
    // still in TIME_WAIT.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), error); error) return bind_failure(error);
    if (acceptor.bind(wanted, error); error) return bind_failure(error);
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return bind_failure(error);
    // With port 0 the system picks a free port, so the real number is read back for port() to
    // report.
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error) return Error::format("mcp: local addr: {}", error.message());
    auto state = std::make_shared<State>(executor, tcp::acceptor(std::move(acceptor)), std::move(token), std::move(shared), limits);
    state->port = bound.port();
    asio::co_spawn(state->strand, accept_loop(state), asio::detached);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

// A destructor cannot wait, so the shutdown runs detached and owns the state from then on. After
// stop there is nothing left to do.
HttpServer::~HttpServer() {
    if (!state_ || state_->stopping.load()) return;
    // Copied first, because state_ is moved from in the very call that needs the strand.
    auto strand = state_->strand;
    asio::co_spawn(strand, shut_down(std::move(state_), std::chrono::seconds(0)), asio::detached);
}

std::uint16_t HttpServer::port() const { return state_->port; }
ClientsSeen& HttpServer::clients_seen() const { return *state_->shared->clients_seen; }
// Turns true only when the acceptor is found closed without a stop.
bool HttpServer::failed() const { return state_->failed.load(); }

std::size_t HttpServer::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

// May be awaited from any executor, as the work itself runs on the state's strand. state_ is
// copied, not moved, so port() and failed() still work afterwards.
asio::awaitable<void> HttpServer::stop(std::chrono::seconds wait) {
    auto strand = state_->strand;
    co_await asio::co_spawn(strand, shut_down(state_, wait), asio::use_awaitable);
}

}  // namespace morvane::desktop::mcp
