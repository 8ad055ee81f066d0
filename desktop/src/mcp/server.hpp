#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/mod.hpp"

namespace morvane::desktop::mcp {

inline constexpr std::string_view server_name = "morvane";
inline constexpr std::string_view server_version = "0.1.0-preview.11";
inline constexpr std::string_view default_protocol_version = "2025-11-25";
bool supported_protocol_version(std::string_view version);

// What every session handler of one running server shares.
struct ServerShared {
    std::shared_ptr<CallEmitter> emitter;
    Bridge& bridge;
    Published& published;
    std::shared_ptr<ClientsSeen> clients_seen = std::make_shared<ClientsSeen>();
    std::shared_ptr<Identities> identities = std::make_shared<Identities>();
};

std::string instructions();
Json server_information(const Json& initialize_params);
// The MCP tool result of a page reply.
Json tool_result(const Result<Json>& reply);
std::string indented_json(const Json& value);
std::optional<Json> resource_from_json(const Json& value);

// The handler of one MCP session: answers the tool list and forwards calls to the page.
class McpServer {
public:
    explicit McpServer(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}
    ~McpServer();
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // The answer to one JSON-RPC message; none for a notification or a response.
    boost::asio::awaitable<std::optional<Json>> handle(Json message, std::optional<std::string> session);

    ClientIdentity resolve_identity(const std::optional<std::string>& session);
    ClientIdentity remember(ClientIdentity identity);
    CallOrigin origin(const std::optional<std::string>& session);
    bool initialized() const { return initialized_.load(); }

private:
    boost::asio::awaitable<Json> call(const Json& id, const Json& params, std::optional<std::string> session);
    boost::asio::awaitable<Json> resources(const std::string& method, const Json& id, const Json& params,
                                           std::optional<std::string> session);

    std::shared_ptr<ServerShared> shared_;
    std::mutex identity_mutex_;
    std::optional<ClientIdentity> identity_;
    std::mutex init_mutex_;
    std::optional<Json> client_info_;  // from the client's initialize
    std::atomic<bool> initialized_ = false;
};

}  // namespace morvane::desktop::mcp
