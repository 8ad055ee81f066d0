#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/transport/bounded_http.hpp>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

// The client of the Anthropic Messages API: request bodies, the streamed answer and the forced
// tool call. Nothing lives between calls.

namespace morvane::desktop::ai::anthropic {

using schema::Json;

inline constexpr std::string_view default_origin = "https://api.anthropic.com";
inline constexpr std::string_view api_version = "2023-06-01";

// How long a call may take: a streamed answer may run for minutes, but a stream that brings no
// content event for the event limit (pings do not count) ends as a read error, so an answer never
// hangs the panel.
inline constexpr engine::transport::Limits ai_limits{.total = std::chrono::minutes(15)};

// Where the calls go and how long they may take.
struct Endpoint {
    std::string origin{default_origin};
    engine::transport::Limits limits = ai_limits;
};

// The transfer machinery of the calls: the shared bounded client. It must not outlive the
// executors it served, so the application owns it.
class Transfers : public engine::transport::BoundedHttp {};

// One piece of a streamed answer: its next text, or its end with the output token count.
using StreamEvent = std::variant<std::string, std::uint64_t>;
using StreamCallback = std::function<void(const StreamEvent&)>;
// Awaited after the events of each piece the transport read: a listener slower than the service
// holds the stream back there, and may hand on what the piece gave at once.
using StreamRoom = std::function<boost::asio::awaitable<void>()>;

// What one frame of the stream gave: nothing, an output token count, or an error text.
using FrameOutcome = std::variant<std::monostate, std::uint64_t, schema::Error>;

std::string stream_body(std::string_view model, std::string_view system, std::string_view user);
std::string tool_body(std::string_view model, std::string_view system, std::string_view user,
                      std::string_view tool_name, std::string_view tool_description, const Json& input_schema);

FrameOutcome handle_frame(std::string_view frame, const StreamCallback& callback);

// The error text of a reply whose status is not 2xx, the key and other secrets the body echoes
// masked and the quote cut.
std::string api_error(long status, std::string_view body, std::string_view api_key = {});

boost::asio::awaitable<schema::Result<void>> stream_chat(Transfers& transfers, const Endpoint& endpoint, std::string api_key,
                                                         std::string model, std::string system, std::string user,
                                                         StreamCallback callback, StreamRoom room = {});

// The input of the tool call that the model was made to give.
boost::asio::awaitable<schema::Result<Json>> draft_tool(Transfers& transfers, const Endpoint& endpoint, std::string api_key,
                                                        std::string model, std::string system, std::string user,
                                                        std::string tool_name, std::string tool_description,
                                                        Json input_schema);

}  // namespace morvane::desktop::ai::anthropic
