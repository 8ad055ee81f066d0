// The event-stream body reader of MCP answers.
#include <morvane/engine/protocol/mcp/event_stream.hpp>

#include "readers.hpp"

namespace morvane::fuzz::event_stream_target {

MORVANE_FUZZ_TARGET(event_stream) {
    (void)morvane::engine::protocol::mcp::event_stream_messages(morvane::fuzz::text_of(data, size));
    return 0;
}

}  // namespace morvane::fuzz::event_stream_target
