/*
 * Pulls JSON messages out of an event stream already held whole in memory. Lines are cut from the
 * front of the body, data lines gather until a blank line ends their event, and each gathered text
 * that parses becomes one message, in stream order.
 */
#include <morvane/engine/protocol/mcp/event_stream.hpp>
#include <morvane/schema/json_text.hpp>

#include <string>

namespace morvane::engine::protocol::mcp {

std::vector<schema::Json> event_stream_messages(std::string_view body) {
    std::vector<schema::Json> messages;
    std::string data;
    auto finish_event = [&] {
        if (!data.empty()) {
            schema::Json value = schema::parse_json_or_discarded(data);
            if (!value.is_discarded()) messages.push_back(std::move(value));
        }
        data.clear();
    };
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            finish_event();
        } else if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) line.remove_prefix(1);
            if (!data.empty()) data += '\n';
            data += line;
        }
    }
    // The last event counts even when no blank line follows it.
    finish_event();
    return messages;
}

}  // namespace morvane::engine::protocol::mcp
