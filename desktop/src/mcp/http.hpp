#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp/server.hpp"
#include "morvane/engine/server/connection_cap.hpp"

namespace morvane::desktop::mcp {

// Agents open a few connections each; the cap keeps a flood far from the descriptor limit.
inline constexpr std::size_t max_connections = 256;

// A connection's first request head must arrive within `head_deadline`; at `max_connections`
// open at once a new connection takes the place of one that only waits, and is answered 503 and
// closed only when all are busy.
struct HttpLimits {
    std::size_t max_connections = mcp::max_connections;
    std::chrono::milliseconds head_deadline{engine::server::head_deadline};
};

// The MCP server on 127.0.0.1: `/mcp` behind the bearer gate (streamable HTTP with stateful
// sessions) and `/healthz`.
class HttpServer {
public:
    static constexpr std::size_t max_connections = mcp::max_connections;
    static constexpr std::size_t max_body = 1024 * 1024;
    using Limits = HttpLimits;

    static Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor, std::uint16_t port,
                                                     std::string token, std::shared_ptr<ServerShared> shared,
                                                     Limits limits = {});
    ~HttpServer();

    std::uint16_t port() const;
    ClientsSeen& clients_seen() const;
    // The serve task ended by itself: the server no longer answers.
    bool failed() const;
    std::size_t sessions() const;
    // Ends every session and stream and closes the connections; waits for the accept loop at most `wait`.
    boost::asio::awaitable<void> stop(std::chrono::seconds wait);

    struct State;

private:
    explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace morvane::desktop::mcp
