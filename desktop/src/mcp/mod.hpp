#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/async_lock.hpp>

#include "lib/json.hpp"
#include "mcp/bridge.hpp"
#include "mcp/tools.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class AppHandle;
class CommandTable;
}  // namespace morvane::desktop

namespace morvane::desktop::mcp {

using Clock = std::chrono::steady_clock;

// Who an agent is.
struct ClientIdentity {
    std::string name;
    std::optional<std::string> version;
    bool operator==(const ClientIdentity&) const = default;
};

// The identities one running server has learnt: the latest the gate captured, and one per
// MCP session.
class Identities {
public:
    static constexpr std::size_t max_sessions = 1024;
    std::optional<ClientIdentity> for_session(const std::optional<std::string>& session) const;
    void bind(const std::string& session, ClientIdentity identity, bool authoritative);
    void set_last(ClientIdentity identity);
    std::optional<ClientIdentity> last() const;

private:
    mutable std::mutex mutex_;  // one step at a time
    std::optional<ClientIdentity> last_;
    std::map<std::string, std::pair<ClientIdentity, bool>> sessions_;
};

// Agents that connected, by name, with the instant each was last recorded. A name stays listed
// while any session of it is open, however long it waits, and for a while after its last use.
class ClientsSeen {
public:
    void record(const std::string& name, Clock::time_point at = Clock::now());
    // A session of the name began, or ended: after the last one ends, the name leaves at once.
    void open(const std::string& name, Clock::time_point at = Clock::now());
    void close(const std::string& name);
    // Moves the name's instant back so it leaves the recent list, unless another session refreshes it.
    void forget_soon(const std::string& name);
    void clear();
    std::vector<std::string> active(Clock::time_point now = Clock::now()) const;

private:
    void forget_soon_locked(const std::string& name);

    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> seen_;
    std::map<std::string, std::size_t> open_;  // sessions open, by name
};

// Header readers of the gate.
std::optional<std::string> visible_ascii(std::string_view value);
std::optional<std::string> session_header(std::optional<std::string_view> value);
std::optional<std::string> user_agent_product(std::string_view text);
std::optional<std::string> user_agent_version(std::string_view text);
// Length-blind: walks the longer of the two, so the time says nothing of where they differ.
bool tokens_equal(std::string_view presented, std::string_view token);
bool bearer_authorised(std::optional<std::string_view> authorization, std::string_view token);
// The client a POST body names in its handshake; authoritative. Else the User-Agent's product.
std::optional<std::pair<ClientIdentity, bool>> capture_client(std::string_view body, std::optional<std::string_view> user_agent);
// DNS rebinding: only the loopback names may reach the server.
bool loopback_host(std::string_view host);
bool loopback_origin(std::string_view origin);

struct McpStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::string url;
    std::vector<std::string> clients;
};
Json to_json(const McpStatus& status);

class HttpServer;

// The server slot. Its lock is held across a whole start, bind included.
class McpState {
public:
    McpState();
    ~McpState();
    std::shared_ptr<engine::AsyncLock> lock;
    std::unique_ptr<HttpServer> running;  // touched only under `lock`
};

boost::asio::awaitable<Result<Json>> mcp_start(McpState& state, Bridge& bridge, Published& published, AppHandle& app,
                                               std::uint16_t port, std::string token);
boost::asio::awaitable<Result<Json>> mcp_stop(McpState& state, Bridge& bridge);
boost::asio::awaitable<Result<Json>> mcp_status(McpState& state);
Result<void> mcp_configure(Bridge& bridge, std::uint64_t approval_timeout_secs, std::string window);

// Starts a server with any emitter: the application's, or a test's.
boost::asio::awaitable<Result<Json>> start_with(McpState& state, std::shared_ptr<CallEmitter> emitter, Bridge& bridge,
                                                Published& published, std::uint16_t port, std::string token);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::mcp
