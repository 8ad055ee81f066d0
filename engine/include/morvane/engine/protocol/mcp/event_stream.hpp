#pragma once

#include <string_view>
#include <vector>

#include <morvane/schema/json.hpp>

namespace morvane::engine::protocol::mcp {

// The JSON messages of an event-stream body, one per event whose data lines read as JSON;
// events that do not are left out.
std::vector<schema::Json> event_stream_messages(std::string_view body);

}  // namespace morvane::engine::protocol::mcp
