#pragma once

// What the MCP server's two units share: a connection, its messages and the server's state. The
// connections and the server's life are in http.cpp, the streamable transport of one /mcp request
// in streamable.cpp; each instantiates its own Beast and Asio templates, so neither unit is long.
// Only these two include this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "mcp/http.hpp"
#include "mcp/random_id.hpp"
#include "mcp/sessions.hpp"

namespace morvane::desktop::mcp {

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long one write of an answer or an event may take.
constexpr std::chrono::seconds write_timeout{30};

struct Connection {
    Connection(tcp::socket socket, engine::server::ConnectionCap::Slot slot_) : stream(std::move(socket)), slot(std::move(slot_)) {}
    beast::tcp_stream stream;
    engine::server::ConnectionCap::Slot slot;
    std::atomic<bool> busy = false;  // between a request's head and the end of its answer
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response json_response(const Request& request, http::status status, const Json& body);
Json rpc_error_body(int code, std::string message);
Response rpc_failure(const Request& request, http::status status, int code, std::string message);
Response plain(const Request& request, http::status status, std::string text);
std::optional<std::string_view> header(const Request& request, std::string_view name);
bool accepts(const Request& request, std::string_view type);

}  // namespace detail

struct HttpServer::State {
    State(boost::asio::any_io_executor executor, detail::tcp::acceptor acceptor_, std::string token_,
          std::shared_ptr<ServerShared> shared_, Limits limits_)
        : strand(boost::asio::make_strand(executor)),
          acceptor(std::move(acceptor_)),
          finished(strand, boost::asio::steady_timer::time_point::max()),
          token(std::move(token_)),
          shared(std::move(shared_)),
          limits(limits_),
          cap(limits_.max_connections) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    detail::tcp::acceptor acceptor;  // on `strand`, as are the two fields after it
    boost::asio::steady_timer finished;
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
    std::vector<std::weak_ptr<detail::Connection>> connections;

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

namespace detail {

using StatePtr = std::shared_ptr<HttpServer::State>;

struct Answer {
    Answer() = default;
    explicit Answer(Response r) : response(std::move(r)) {}
    Response response;
    bool event_stream = false;  // a GET stream is written by its own loop
    std::string stream_session;
};

// The streamable HTTP transport for one request that passed the gate.
asio::awaitable<Answer> serve_mcp(const StatePtr& state, Connection& connection, beast::flat_buffer& buffer,
                                  Request& request);

// A GET stream: the server sends nothing of its own, so it carries keep-alives until the
// session ends, the server stops or the peer goes away.
asio::awaitable<void> stream_events(const StatePtr& state, Connection& connection, const Request& request,
                                    const std::string& session);

}  // namespace detail

}  // namespace morvane::desktop::mcp
