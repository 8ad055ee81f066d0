#pragma once

#include <vector>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/response.hpp>
#include <morvane/engine/settings/effective_settings.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::protocol {

// The header and query parameter names that carry a credential the engine placed on the
// request (auth injection, inline auth); they are dropped like the sensitive headers when a
// redirect leaves the origin.
struct PlacedCredentials {
    std::vector<std::string> headers;
    std::vector<std::string> query;
};

// What a handler needs besides the request when the engine sends it.
struct HandlerContext {
    settings::EffectiveSettings settings;
    schema::TextMap secrets;
    PlacedCredentials placed;
};

// A single-shot protocol. `send` uses only the engine-wide options; `send_with` the request's
// layered settings and the send's secrets.
class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    virtual boost::asio::awaitable<EngineResult<EngineResponse>> send(schema::Request request) = 0;
    virtual boost::asio::awaitable<EngineResult<EngineResponse>> send_with(schema::Request request,
                                                                           HandlerContext context) = 0;
};

}  // namespace morvane::engine::protocol
