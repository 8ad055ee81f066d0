#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/protocol/protocol_handler.hpp>
#include <morvane/schema/json.hpp>

namespace morvane::engine::protocol::mcp {

// A page of a server's tool list: catalogues of real servers run past 20 MB.
inline constexpr std::size_t max_tool_list_reply_bytes = std::size_t{128} << 20;

inline constexpr std::string_view protocol_version = "2025-06-18";
// Ending a session is a courtesy to the server: it must never hold up the call's answer.
inline constexpr std::uint64_t session_end_timeout_ms = 5'000;
// A server that keeps offering pages is cut off after this many tools/list requests.
inline constexpr int max_tool_pages = 20;

struct Session {
    std::string protocol_version{mcp::protocol_version};
    std::optional<std::string> session_id;
    std::optional<std::string> server_name;
    std::optional<std::string> server_version;
    std::optional<std::string> instructions;

    static Session pre_handshake() { return {}; }
};

struct McpToolAnnotations {
    std::optional<std::string> title;
    std::optional<bool> readOnlyHint;
    std::optional<bool> destructiveHint;
    std::optional<bool> idempotentHint;
    std::optional<bool> openWorldHint;
    bool operator==(const McpToolAnnotations&) const = default;
};

struct McpTool {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    schema::Json inputSchema;
    std::optional<schema::Json> outputSchema;
    std::optional<McpToolAnnotations> annotations;
    bool operator==(const McpTool&) const = default;
};

struct McpToolList {
    std::optional<std::string> serverName;
    std::optional<std::string> serverVersion;
    std::optional<std::string> protocolVersion;
    std::optional<std::string> instructions;
    std::vector<McpTool> tools;
};

schema::Json write_json(const McpTool& tool);
schema::Json write_json(const McpToolList& list);

// The result or error member of a JSON-RPC reply.
struct RpcOutcome {
    bool is_error = false;
    schema::Json value;
};

EngineResult<schema::Request> to_http_request(const schema::Request& request, const Session& session,
                                              const std::optional<schema::Json>& message);
// Replaces every header of that name in any letter case.
void set_header(schema::TextMap& headers, std::string_view name, std::string value);
EngineResult<schema::Json> rpc_message(const EngineResponse& response, std::uint64_t id);
EngineResult<RpcOutcome> rpc_outcome(const schema::Json& message);
EngineResult<schema::Json> parse_arguments(const std::optional<std::string>& text);
std::optional<McpTool> parse_tool(const schema::Json& value);
EngineError refusal(std::string_view what, const EngineResponse& response);
std::string snippet(std::string_view text);

// Calls MCP tools over the streamable HTTP transport, each call one short session, through the
// shared HTTP handler.
class McpProtocol final : public ProtocolHandler {
public:
    explicit McpProtocol(std::shared_ptr<http::HttpProtocol> http) : http_(std::move(http)) {}

    boost::asio::awaitable<EngineResult<EngineResponse>> send(schema::Request request) override;
    boost::asio::awaitable<EngineResult<EngineResponse>> send_with(schema::Request request,
                                                                   HandlerContext context) override;

    boost::asio::awaitable<EngineResult<EngineResponse>> call(schema::Request request,
                                                              std::optional<HandlerContext> context);
    // A page longer than reply_limit bytes (0: no limit) ends the listing as too large: the
    // send's own cap would have cut it into something that only looks malformed. The send is to
    // keep a little more than the limit, so a longer page shows as longer.
    boost::asio::awaitable<EngineResult<McpToolList>> list_tools(schema::Request request,
                                                                 std::optional<HandlerContext> context,
                                                                 std::size_t reply_limit = 0);

private:
    struct Exchange;
    boost::asio::awaitable<EngineResult<EngineResponse>> post(const schema::Request& request, const Session& session,
                                                              std::optional<schema::Json> message, Exchange& exchange);
    boost::asio::awaitable<EngineResult<Session>> handshake(const schema::Request& request, Exchange& exchange,
                                                            std::optional<EngineResponse>& refused);
    boost::asio::awaitable<void> end_session(const schema::Request& request, const Session& session,
                                             Exchange& exchange);

    std::shared_ptr<http::HttpProtocol> http_;
};

}  // namespace morvane::engine::protocol::mcp
