#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <morvane/schema/text_map.hpp>

namespace morvane::engine::protocol {

// The events of a response streamed as it arrives, in this order: one open, a chunk per
// body frame, one done.
struct StreamOpen {
    std::uint16_t status = 0;
    schema::TextMap headers;  // as collect_headers joins them
};
struct StreamChunk {
    std::string data;  // UTF-8; a character split between frames comes whole with the later one
};
struct StreamDone {
    std::uint64_t duration_ms = 0;
};
using StreamEvent = std::variant<StreamOpen, StreamChunk, StreamDone>;

// Called with each event from inside the send. It answers whether anyone still listens: on
// false the exchange is abandoned at once, since no one would see the rest of it.
using StreamSink = std::function<bool(const StreamEvent&)>;

// Awaited before each further frame is read: while it waits, the transfer is paused and the
// server is held back by its transport, so a listener slower than the server bounds what waits
// for it. None reads on at once.
using StreamRoom = std::function<boost::asio::awaitable<void>()>;

// Where a single-shot HTTP send hands its reply once the final head types it as an event stream:
// from then on the exchange goes on as a streamed send, with no timeout and no size cap, until the
// server ends it, the listener stops listening or the send is cancelled.
struct EventStreamHandoff {
    StreamSink sink;
    StreamRoom room;
};

enum class StreamOutcome {
    Done,       // the body ended and done was reported
    Abandoned,  // the sink stopped listening
};

}  // namespace morvane::engine::protocol
