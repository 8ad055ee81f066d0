#include "mcp/http.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "mcp/random_id.hpp"
#include "mcp/sessions.hpp"
#include "morvane/engine/run_on.hpp"
#include "morvane/schema/json_text.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t max_body = HttpServer::max_body;
constexpr std::size_t max_header = 16 * 1024;
constexpr std::chrono::seconds body_timeout{60};
constexpr std::chrono::seconds idle_timeout{120};
constexpr std::chrono::seconds write_timeout{30};
// After refusing a body the rest of it is read and dropped for a moment, so the close does not
// reset the connection before the client has read the answer.
constexpr std::chrono::seconds linger_timeout{2};
constexpr std::size_t linger_bytes = 8 * 1024 * 1024;
constexpr std::chrono::seconds keep_alive_every{15};
constexpr std::size_t held_while_waiting = 64 * 1024;

struct Connection {
    Connection(tcp::socket socket, engine::server::ConnectionCap::Slot slot_) : stream(std::move(socket)), slot(std::move(slot_)) {}
    beast::tcp_stream stream;
    engine::server::ConnectionCap::Slot slot;
    std::atomic<bool> busy = false;  // between a request's head and the end of its answer
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response json_response(const Request& request, http::status status, const Json& body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

Json rpc_error_body(int code, std::string message);

Response rpc_failure(const Request& request, http::status status, int code, std::string message) {
    return json_response(request, status, rpc_error_body(code, std::move(message)));
}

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

std::optional<std::string_view> header(const Request& request, std::string_view name) {
    const auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

bool accepts(const Request& request, std::string_view type) {
    const auto accept = header(request, "Accept");
    if (!accept) return type == "application/json";
    return accept->find(type) != std::string_view::npos || accept->find("*/*") != std::string_view::npos;
}

}  // namespace

struct HttpServer::State {
    State(asio::any_io_executor executor, tcp::acceptor acceptor_, std::string token_, std::shared_ptr<ServerShared> shared_,
          Limits limits_)
        : strand(asio::make_strand(executor)),
          acceptor(std::move(acceptor_)),
          finished(strand, asio::steady_timer::time_point::max()),
          token(std::move(token_)),
          shared(std::move(shared_)),
          limits(limits_),
          cap(limits_.max_connections) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;  // on `strand`, as are the two fields after it
    asio::steady_timer finished;
    bool loop_done = false;
    std::atomic<bool> stopping = false;
    std::atomic<bool> failed = false;
    std::uint16_t port = 0;

    const std::string token;
    std::shared_ptr<ServerShared> shared;
    const Limits limits;
    engine::server::ConnectionCap cap;

    std::mutex mutex;  // over the sessions and the connections, for single operations
    SessionTable<McpServer> sessions;
    std::vector<std::weak_ptr<Connection>> connections;

    // Each ended session's handler is let go after the lock: its end takes other locks.
    enum class Created { ok, full, no_random };
    std::pair<Created, std::string> create_session() {
        auto id = random_id();
        if (id.empty()) return {Created::no_random, id};
        SessionTable<McpServer>::Gone gone;
        std::lock_guard lock(mutex);
        if (!sessions.create(id, std::make_shared<McpServer>(shared), Clock::now(), gone)) return {Created::full, ""};
        return {Created::ok, id};
    }

    // The session's handler, marked busy until `release`.
    std::pair<std::shared_ptr<McpServer>, std::shared_ptr<std::atomic<bool>>> acquire(const std::string& id) {
        SessionTable<McpServer>::Gone gone;
        std::lock_guard lock(mutex);
        return sessions.acquire(id, Clock::now(), gone);
    }

    void release(const std::string& id, bool end_if_idle = false) {
        SessionTable<McpServer>::Gone gone;
        std::lock_guard lock(mutex);
        sessions.release(id, Clock::now(), gone, end_if_idle);
    }

    bool remove(const std::string& id) {
        SessionTable<McpServer>::Gone gone;
        std::lock_guard lock(mutex);
        return sessions.remove(id, gone);
    }
};

namespace {

using StatePtr = std::shared_ptr<HttpServer::State>;

// Reads what the peer sends while its request waits; ends when the peer goes away.
asio::awaitable<void> watch_close(tcp::socket& socket, std::string& held) {
    std::array<char, 4096> chunk{};
    for (;;) {
        if (held.size() >= held_while_waiting) {
            // A client that pipelines this much waits for the answer like any other.
            asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        auto [error, read] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        held.append(chunk.data(), read);
    }
}

struct Answer {
    Answer() = default;
    explicit Answer(Response r) : response(std::move(r)) {}
    Response response;
    bool event_stream = false;  // a GET stream is written by its own loop
    std::string stream_session;
};

// The streamable HTTP transport for one request that passed the gate.
asio::awaitable<Answer> serve_mcp(const StatePtr& state, Connection& connection, beast::flat_buffer& buffer,
                                  Request& request) {
    const auto session = session_header(header(request, "mcp-session-id"));
    if (const auto version = header(request, "mcp-protocol-version"); version && !supported_protocol_version(*version))
        co_return Answer{rpc_failure(request, http::status::bad_request, -32000,
                                     fmt::format("Bad Request: unsupported protocol version {}", *version))};
    const auto verb = request.method();
    if (verb == http::verb::delete_) {
        if (!session) co_return Answer{rpc_failure(request, http::status::bad_request, -32000, "Bad Request: missing mcp-session-id")};
        if (!state->remove(*session)) co_return Answer{rpc_failure(request, http::status::not_found, -32001, "Session not found")};
        co_return Answer{plain(request, http::status::ok, "")};
    }
    if (verb == http::verb::get) {
        if (!accepts(request, "text/event-stream"))
            co_return Answer{plain(request, http::status::not_acceptable, "Not Acceptable: the stream needs text/event-stream")};
        if (!session) co_return Answer{rpc_failure(request, http::status::bad_request, -32000, "Bad Request: missing mcp-session-id")};
        auto [server, ended] = state->acquire(*session);
        if (!server) co_return Answer{rpc_failure(request, http::status::not_found, -32001, "Session not found")};
        state->release(*session);
        Answer answer;
        answer.event_stream = true;
        answer.stream_session = *session;
        co_return answer;
    }
    if (verb != http::verb::post) {
        Response refused = plain(request, http::status::method_not_allowed, "Method Not Allowed");
        refused.set(http::field::allow, "GET, POST, DELETE");
        co_return Answer{std::move(refused)};
    }
    const bool as_json = accepts(request, "application/json");
    if (!as_json && !accepts(request, "text/event-stream"))
        co_return Answer{plain(request, http::status::not_acceptable,
                               "Not Acceptable: the client must accept application/json or text/event-stream")};
    auto parsed = schema::parse_json_text(std::string_view(request.body()), "");
    if (!parsed) co_return Answer{rpc_failure(request, http::status::bad_request, -32700, "Parse error")};
    if (parsed->is_array())
        co_return Answer{rpc_failure(request, http::status::bad_request, -32600, "Invalid Request: batches are not supported")};
    std::optional<std::string> session_id = session;
    std::string created;
    const bool initialize = parsed->is_object() && parsed->value("method", Json()) == "initialize";
    if (!session_id) {
        if (!initialize)
            co_return Answer{rpc_failure(request, http::status::bad_request, -32000, "Bad Request: missing mcp-session-id")};
        auto [outcome, id] = state->create_session();
        if (outcome == HttpServer::State::Created::no_random)
            co_return Answer{rpc_failure(request, http::status::internal_server_error, -32603, "no random source for a session id")};
        if (outcome == HttpServer::State::Created::full) {
            co_return Answer{rpc_failure(
                request, http::status::service_unavailable, -32000,
                fmt::format("Service Unavailable: the server already holds {} sessions, each used within the last "
                            "minute; end one (DELETE) or try again in a minute.",
                            SessionTable<McpServer>::max_sessions))};
        }
        created = std::move(id);
        session_id = created;
    }
    auto [server, ended] = state->acquire(*session_id);
    if (!server) co_return Answer{rpc_failure(request, http::status::not_found, -32001, "Session not found")};

    // The session id of the request's head, as every forwarded call reports it.
    const std::optional<std::string> head_session = session;
    std::string held;
    connection.stream.expires_never();
    std::optional<Json> reply;
    try {
        auto raced = co_await (server->handle(std::move(*parsed), head_session) ||
                               watch_close(connection.stream.socket(), held));
        if (raced.index() == 0) reply = std::move(std::get<0>(raced));
    } catch (const std::exception&) {
    }
    state->release(*session_id);
    if (!held.empty()) {
        auto room = buffer.prepare(held.size());
        buffer.commit(asio::buffer_copy(room, asio::buffer(held)));
    }
    Response response;
    if (!reply) {
        response = Response{http::status::accepted, request.version()};
    } else if (as_json) {
        response = json_response(request, http::status::ok, *reply);
    } else {
        response = Response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/event-stream");
        response.set(http::field::cache_control, "no-cache");
        response.body() = "event: message\ndata: " + reply->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    }
    if (!created.empty()) response.set("mcp-session-id", created);
    co_return Answer{std::move(response)};
}

// A GET stream: the server sends nothing of its own, so it carries keep-alives until the
// session ends, the server stops or the peer goes away.
asio::awaitable<void> stream_events(const StatePtr& state, Connection& connection, const Request& request,
                                    const std::string& session) {
    auto [server, ended] = state->acquire(session);
    if (!server) co_return;
    server.reset();
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
        "mcp-session-id: {}\r\n\r\n",
        session);
    (void)request;
    auto& socket = connection.stream.socket();
    // Each write has its deadline, so a peer that stops reading cannot hold the stream forever.
    connection.stream.expires_after(write_timeout);
    auto [error, written] = co_await asio::async_write(connection.stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)written;
    connection.stream.expires_never();
    asio::steady_timer tick(socket.get_executor());
    int seconds = 0;
    std::string held;
    bool peer_left = false;
    while (!error && !ended->load() && !state->stopping.load()) {
        tick.expires_after(std::chrono::seconds(1));
        auto raced = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || watch_close(socket, held));
        if (raced.index() == 1) {
            peer_left = true;
            break;
        }
        if (++seconds % keep_alive_every.count() == 0) {
            static constexpr std::string_view ping = ": keep-alive\n\n";
            connection.stream.expires_after(write_timeout);
            std::tie(error, written) =
                co_await asio::async_write(connection.stream, asio::buffer(ping), asio::as_tuple(asio::use_awaitable));
            connection.stream.expires_never();
        }
    }
    // A client that closes its stream with nothing else of the session in progress has left
    // without a DELETE: its session ends now rather than at the idle expiry, and so its client
    // leaves the list of connected ones unless another session holds it there.
    state->release(session, peer_left || error.failed());
}

// A body over the limit is answered, not reset: the client can show why its call failed.
asio::awaitable<void> refuse_body(Connection& connection, const Request& head) {
    Response refused = rpc_failure(head, http::status::payload_too_large, -32600,
                                   fmt::format("The request body is larger than the {} MiB this server reads.", max_body >> 20));
    refused.keep_alive(false);
    refused.prepare_payload();
    connection.stream.expires_after(write_timeout);
    auto [write_error, written] = co_await http::async_write(connection.stream, refused, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) co_return;
    beast::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection.stream.expires_after(linger_timeout);
    std::array<char, 16384> sink{};
    for (std::size_t dropped = 0; dropped < linger_bytes;) {
        auto [error, read] = co_await connection.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
        dropped += read;
    }
}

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
        connection->stream.expires_after(first || buffer.size() != 0
                                             ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(state->limits.head_deadline)
                                             : idle);
        auto [head_error, head_read] =
            co_await http::async_read_header(connection->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)head_read;
        if (head_error == http::error::body_limit) {
            co_await refuse_body(*connection, parser.get());
            break;
        }
        if (head_error) break;
        connection->busy = true;
        connection->slot.busy();
        const auto target = std::string_view(parser.get().target().data(), parser.get().target().size());
        const auto path = target.substr(0, target.find('?'));
        bool keep = parser.get().keep_alive();
        if (!parser.is_done()) {
            connection->stream.expires_after(body_timeout);
            auto [body_error, body_read] =
                co_await http::async_read(connection->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)body_read;
            if (body_error == http::error::body_limit) {
                co_await refuse_body(*connection, parser.get());
                break;
            }
            // Cut short: the connection ends.
            if (body_error) break;
        }
        Request request = parser.release();

        Answer answer;
        if (path == "/healthz") {
            if (request.method() == http::verb::get) {
                answer.response = Response{http::status::ok, request.version()};
                answer.response.set(http::field::content_type, "application/json");
                answer.response.body() = R"({"ok":true})";
            } else {
                answer.response = plain(request, http::status::method_not_allowed, "Method Not Allowed");
            }
        } else if (path == "/mcp") {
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
                answer.response = plain(request, http::status::forbidden, "Forbidden: the Host is not a loopback name");
            } else if (const auto origin = header(request, "Origin"); origin && !loopback_origin(*origin)) {
                answer.response = plain(request, http::status::forbidden, "Forbidden: the Origin is not a loopback origin");
            } else {
                const auto request_session = session_header(header(request, "mcp-session-id"));
                std::optional<std::pair<ClientIdentity, bool>> captured;
                if (request.method() == http::verb::post) {
                    captured = capture_client(request.body(), header(request, "User-Agent"));
                    if (captured) state->shared->identities->set_last(captured->first);
                }
                answer = co_await serve_mcp(state, *connection, buffer, request);
                if (captured) {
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
        if (answer.event_stream) {
            co_await stream_events(state, *connection, request, answer.stream_session);
            break;
        }
        answer.response.keep_alive(keep);
        answer.response.prepare_payload();
        connection->stream.expires_after(write_timeout);
        auto [write_error, written] =
            co_await http::async_write(connection->stream, answer.response, asio::as_tuple(asio::use_awaitable));
        (void)written;
        connection->busy = false;
        if (write_error || !keep || state->stopping.load()) break;
    }
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(StatePtr state) {
    asio::steady_timer pause(state->strand);
    const std::string over_cap =
        rpc_error_body(-32000, fmt::format("The MCP server has {} connections open, as many as it allows; try again shortly.",
                                           state->limits.max_connections))
            .dump();
    while (!state->stopping.load()) {
        auto connection_strand = asio::make_strand(state->strand.get_inner_executor());
        auto [error, socket] = co_await state->acceptor.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
        if (state->stopping.load()) break;
        if (error) {
            if (!state->acceptor.is_open()) {
                std::fprintf(stderr, "mcp: server error: %s\n", error.message().c_str());
                state->failed = true;
                break;
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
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
            std::erase_if(state->connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
            state->connections.push_back(connection);
        }
        asio::co_spawn(connection->stream.get_executor(), serve(state, connection), asio::detached);
    }
    state->loop_done = true;
    state->finished.cancel();
}

// On the state's strand. Requests in progress finish and answer (a stop fails the calls
// they wait for first); idle connections close now.
asio::awaitable<void> shut_down(StatePtr state, std::chrono::seconds wait) {
    state->stopping = true;
    beast::error_code ignored;
    state->acceptor.close(ignored);
    std::vector<std::weak_ptr<Connection>> connections;
    std::vector<std::shared_ptr<McpServer>> gone;
    {
        std::lock_guard lock(state->mutex);
        connections.swap(state->connections);
        state->sessions.clear(gone);
    }
    gone.clear();
    for (const auto& weak : connections) {
        auto connection = weak.lock();
        if (!connection || connection->busy.load()) continue;
        // On the connection's own strand, where its read may be waiting.
        co_await engine::run_on(connection->stream.get_executor(), [&] {
            beast::error_code closing;
            connection->stream.socket().shutdown(tcp::socket::shutdown_both, closing);
            connection->stream.socket().close(closing);
        });
    }
    if (!state->loop_done) {
        asio::steady_timer limit(state->strand, wait);
        co_await (state->finished.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, std::uint16_t port,
                                                      std::string token, std::shared_ptr<ServerShared> shared, Limits limits) {
    const auto bind_failure = [port](const beast::error_code& error) {
        return Error::format("mcp: bind 127.0.0.1:{}: {}", port, error.message());
    };
    beast::error_code error;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), port);
    if (acceptor.open(wanted.protocol(), error); error) return bind_failure(error);
    if (acceptor.set_option(asio::socket_base::reuse_address(true), error); error) return bind_failure(error);
    if (acceptor.bind(wanted, error); error) return bind_failure(error);
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return bind_failure(error);
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error) return Error::format("mcp: local addr: {}", error.message());
    auto state = std::make_shared<State>(executor, tcp::acceptor(std::move(acceptor)), std::move(token), std::move(shared), limits);
    state->port = bound.port();
    asio::co_spawn(state->strand, accept_loop(state), asio::detached);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() {
    if (!state_ || state_->stopping.load()) return;
    auto strand = state_->strand;
    asio::co_spawn(strand, shut_down(std::move(state_), std::chrono::seconds(0)), asio::detached);
}

std::uint16_t HttpServer::port() const { return state_->port; }
ClientsSeen& HttpServer::clients_seen() const { return *state_->shared->clients_seen; }
bool HttpServer::failed() const { return state_->failed.load(); }

std::size_t HttpServer::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

asio::awaitable<void> HttpServer::stop(std::chrono::seconds wait) {
    auto strand = state_->strand;
    co_await asio::co_spawn(strand, shut_down(state_, wait), asio::use_awaitable);
}

}  // namespace morvane::desktop::mcp
