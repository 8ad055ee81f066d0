#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp/server.hpp"

namespace morvane::desktop::mcp {

// The MCP server on 127.0.0.1: `/mcp` behind the bearer gate (streamable HTTP with stateful
// sessions) and `/healthz`.
class HttpServer {
public:
    static Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor, std::uint16_t port,
                                                     std::string token, std::shared_ptr<ServerShared> shared);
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
