// The streamable HTTP transport of one /mcp request, and the event stream of a GET.
#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "mcp/http_connection.hpp"
#include "morvane/schema/json_text.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp::detail {

using namespace asio::experimental::awaitable_operators;

namespace {

// Must be a whole number of seconds, as stream_events() counts one-second ticks against it.
constexpr std::chrono::seconds keep_alive_every{15};
// Tested before each read, so the held bytes can pass it by less than one chunk: 65535 plus 4096
// gives at most 69631.
constexpr std::size_t held_while_waiting = 64 * 1024;

// Reads what the peer sends while its request waits; ends when the peer goes away.
asio::awaitable<void> watch_close(tcp::socket& socket, std::string& held) {
    std::array<char, 4096> chunk{};
    for (;;) {
        if (held.size() >= held_while_waiting) {
            // A client that pipelines this much waits for the answer like any other.
            asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
            // Returning here would look like the peer leaving and end the race, so this waits
            // until the other side of the race finishes and cancels it.
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        // End of file, a reset and cancellation all arrive as `error`, and each ends the watch.
        auto [error, read] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        held.append(chunk.data(), read);
    }
}

}  // namespace

// DELETE ends a session, GET only prepares a stream that stream_events() then serves, and POST
// carries one JSON-RPC message. Cheap checks come first, so a request refused for its headers or
// its JSON creates no session.
asio::awaitable<Answer> serve_mcp(const StatePtr& state, Connection& connection, beast::flat_buffer& buffer,
                                  Request& request) {
    const auto session = session_header(header(request, "mcp-session-id"));
    // A missing version header passes; a version outside the supported list is refused for every
    // verb.
    if (const auto version = header(request, "mcp-protocol-version"); version && !supported_protocol_version(*version))
        co_return Answer{rpc_failure(request, http::status::bad_request, -32000,
                                     fmt::format("Bad Request: unsupported protocol version {}", *version))};
    const auto verb = request.method();
    if (verb == http::verb::delete_) {
        if (!session) co_return Answer{rpc_failure(request, http::status::bad_request, -32000, "Bad Request: missing mcp-session-id")};
        // An id that has already ended is unknown too, so a second DELETE gets 404.
        if (!state->remove(*session)) co_return Answer{rpc_failure(request, http::status::not_found, -32001, "Session not found")};
        co_return Answer{plain(request, http::status::ok, "")};
    }
    if (verb == http::verb::get) {
        if (!accepts(request, "text/event-stream"))
            co_return Answer{plain(request, http::status::not_acceptable, "Not Acceptable: the stream needs text/event-stream")};
        if (!session) co_return Answer{rpc_failure(request, http::status::bad_request, -32000, "Bad Request: missing mcp-session-id")};
        auto [server, ended] = state->acquire(*session);
        if (!server) co_return Answer{rpc_failure(request, http::status::not_found, -32001, "Session not found")};
        // Acquired just to learn that the session exists. stream_events() acquires it again for
        // itself; without this release the busy count would never return to zero and the session
        // could not expire.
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
    // JSON wins when the client accepts both, so the event-stream form below serves clients that
    // accept nothing else.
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
    // value() throws on anything but an object, hence the is_object() test before it.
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
        // Stays empty for a session that already existed, which later decides whether the answer
        // carries the new id.
        created = std::move(id);
        session_id = created;
    }
    // A session made a moment ago is acquired as well: being busy keeps it from expiry and
    // eviction while its message is handled.
    auto [server, ended] = state->acquire(*session_id);
    if (!server) co_return Answer{rpc_failure(request, http::status::not_found, -32001, "Session not found")};

    // The session id of the request's head, as every forwarded call reports it.
    const std::optional<std::string> head_session = session;
    std::string held;
    // A tool call may wait minutes for the user's approval, and a deadline left on the stream
    // would cut the connection meanwhile.
    connection.stream.expires_never();
    std::optional<Json> reply;
    // An exception must not skip the release below, or the session would stay busy for good.
    try {
        // The first to finish cancels the other. When the peer goes away first, handle() is
        // cancelled and `reply` stays empty.
        auto raced = co_await (server->handle(std::move(*parsed), head_session) ||
                               watch_close(connection.stream.socket(), held));
        if (raced.index() == 0) reply = std::move(std::get<0>(raced));
    } catch (const std::exception&) {
    }
    state->release(*session_id);
    // The watch may have read the start of the client's next request. Those bytes go behind what
    // the buffer already holds, keeping their order; dropping them would lose a pipelined request.
    if (!held.empty()) {
        auto room = buffer.prepare(held.size());
        buffer.commit(asio::buffer_copy(room, asio::buffer(held)));
    }
    Response response;
    if (!reply) {
        // MCP answers a notification or a client's response with 202 and no body.
        response = Response{http::status::accepted, request.version()};
    } else if (as_json) {
        response = json_response(request, http::status::ok, *reply);
    } else {
        response = Response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/event-stream");
        response.set(http::field::cache_control, "no-cache");
        // The compact dump keeps the JSON on one line, because a line break would split the data
        // field. The blank line at the end closes the event.
        response.body() = "event: message\ndata: " + reply->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    }
    if (!created.empty()) response.set("mcp-session-id", created);
    co_return Answer{std::move(response)};
}

asio::awaitable<void> stream_events(const StatePtr& state, Connection& connection, const Request& request,
                                    const std::string& session) {
    // Holds the session busy for the life of the stream, so it is neither expired nor evicted.
    // Once past the next line, the way out must go through the release at the end.
    auto [server, ended] = state->acquire(session);
    if (!server) co_return;
    // The stream needs only the `ended` flag. Keeping the handler would delay its destructor, and
    // with it the closing of the client's name, after the session is gone.
    server.reset();
    // Written by hand because the body has no known length; with Connection: close, the end of the
    // connection marks its end.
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
        // The one-second tick bounds how long a session's end or a server stop goes unnoticed.
        tick.expires_after(std::chrono::seconds(1));
        auto raced = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || watch_close(socket, held));
        // Index 1 is the watch, which ends when the socket fails or closes. Bytes the peer sends
        // on this connection are collected and not used.
        if (raced.index() == 1) {
            peer_left = true;
            break;
        }
        // With 15 the ping goes out on ticks 15, 30, 45 and so on.
        if (++seconds % keep_alive_every.count() == 0) {
            // A line that starts with a colon is a comment in an event stream, and clients ignore
            // it.
            static constexpr std::string_view ping = ": keep-alive\n\n";
            connection.stream.expires_after(write_timeout);
            std::tie(error, written) =
                co_await asio::async_write(connection.stream, asio::buffer(ping), asio::as_tuple(asio::use_awaitable));
            // Without this the write's deadline would run on into the quiet seconds that follow.
            connection.stream.expires_never();
        }
    }
    // A client that closes its stream with nothing else of the session in progress has left
    // without a DELETE: its session ends now rather than at the idle expiry, and so its client
    // leaves the list of connected ones unless another session holds it there.
    state->release(session, peer_left || error.failed());
}

}  // namespace morvane::desktop::mcp::detail
