#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop::mcp {

using schema::Result;

// One built-in tool: its MCP name, its contract to the agent and its input schema (always an
// object made by `obj`).
struct ToolSpec {
    std::string name;
    std::string description;
    Json input_schema;
};

// The 40 built-in tools, built afresh from the compiled-in data on every call.
std::vector<ToolSpec> catalogue();
Json obj(Json properties, const std::vector<std::string>& required);
Json request_schema();
Json response_shape_properties(bool with_verbose);
bool destructive(std::string_view name);
bool approval_required(std::string_view name);
// MCP tool records with their annotations, in catalogue order.
std::vector<Json> static_tools();
// Their names, read once: every tool call is checked against them.
const std::vector<std::string>& tool_names();
// One row of the agent settings view.
struct McpToolInfo {
    std::string name;
    std::string description;
    bool approval = false;
    bool read_only = true;
    bool published = false;
};
Json to_json(const McpToolInfo& info);
std::vector<McpToolInfo> tool_infos();

// A tool made from the user's own API, as the page sends it.
struct PublishedTool {
    std::string name;
    std::string description;
    Json input_schema;
    bool read_only = false;
    bool idempotent = false;
};
Result<std::vector<PublishedTool>> read_published_tools(const Json& value);

struct PublishRejection {
    std::string name;
    std::string reason;
};
struct McpPublishResult {
    std::size_t accepted = 0;
    std::vector<PublishRejection> rejected;
};
Json to_json(const McpPublishResult& result);

// The published tools, kept across server starts and stops.
class Published {
public:
    McpPublishResult set(std::vector<PublishedTool> tools);
    std::vector<PublishedTool> list() const;
    bool contains(std::string_view name) const;

private:
    mutable std::mutex mutex_;  // held for a copy, a scan or the swap
    std::vector<PublishedTool> tools_;
};

// The MCP tool record of a published tool; none when its schema is not an object.
std::optional<Json> published_tool(const PublishedTool& tool);

Result<Json> mcp_publish(Published& published, const Json& tools);
Json mcp_tools(const Published& published);

}  // namespace morvane::desktop::mcp
