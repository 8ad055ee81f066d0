#pragma once

#include <cstdint>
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
