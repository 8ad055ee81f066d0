#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <morvane/engine/engine.hpp>

#include "commands/request/args.hpp"
#include "commands/request/registry.hpp"
#include "lib/app_handle.hpp"
#include "lib/json.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop::commands::request {

// One message of a streamed send on its `onEvent` channel.
struct StreamMessage {
    struct Open {
        std::uint16_t status = 0;
        schema::TextMap headers;
    };
    struct Chunk {
        std::string data;
    };
    struct Done {
        std::uint64_t duration_ms = 0;
    };
    struct Cancelled {};
    struct Error {
        std::string message;
    };
    std::variant<Open, Chunk, Done, Cancelled, Error> value;
};

// Tagged by "type", then the variant's fields.
Json to_json(const StreamMessage& message);

// The page's end of a reply streamed to it: each message goes on the channel until the page stops
// taking them, and the send's end becomes the last message and the command's answer.
class StreamDelivery {
public:
    explicit StreamDelivery(Channel channel) : channel_(std::move(channel)) {}
    StreamDelivery(const StreamDelivery&) = delete;
    StreamDelivery& operator=(const StreamDelivery&) = delete;

    // For the engine; both refer to this delivery, which must outlive the send.
    engine::protocol::EventStreamHandoff handoff();
    // Whether the reply's head went to the page, so that the page shows a stream.
    bool opened() const { return opened_; }
    // Null once the stream ended or was cancelled, the error text after an error message.
    schema::Result<Json> finish(const std::optional<schema::Error>& failure);

private:
    bool deliver(const StreamMessage& message);

    Channel channel_;
    bool page_gone_ = false;
    bool opened_ = false;
};

// The keys of send_request_streaming before its channel `onEvent`; `sendId` comes after it.
inline constexpr auto send_streaming_keys = joined_keys(
    http_request_keys, auth_and_route_keys,
    std::tuple(member("settings", &SendArgs::settings), member("sendSettings", &SendArgs::sendSettings),
               member("scripts", &SendArgs::scripts)));

// Sends one HTTP request and hands its response to the page on `on_event` as it arrives.
// Answers null when the stream ended or was cancelled, the error text when it failed.
boost::asio::awaitable<schema::Result<Json>> send_request_streaming(engine::Engine& engine, SendRegistry& sends,
                                                                   SendArgs args, Channel on_event,
                                                                   std::optional<std::string> send_id);

}  // namespace morvane::desktop::commands::request
