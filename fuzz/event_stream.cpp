// The event-stream body reader of MCP answers.
#include <morvane/engine/protocol/mcp/event_stream.hpp>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)morvane::engine::protocol::mcp::event_stream_messages(morvane::fuzz::text_of(data, size));
    return 0;
}
