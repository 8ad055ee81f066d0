#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine.hpp>

#include "commands/duplex/registry.hpp"
#include "commands/request/args.hpp"
#include "lib/app_handle.hpp"
#include "lib/json.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::duplex {

// A session event as the page receives it.
struct DuplexMessage {
    using Open = engine::protocol::DuplexEvent::Open;
    struct Text {
        std::string data;
    };
    struct Binary {
        std::string data;  // base64
    };
    using Closed = engine::protocol::DuplexEvent::Closed;
    using Error = engine::protocol::DuplexEvent::Error;
    std::variant<Open, Text, Binary, Closed, Error> value;
};

DuplexMessage message_of(const engine::protocol::DuplexEvent& event);
Json to_json(const DuplexMessage& message);

// Standard base64 with canonical padding; the error is the page's message for the input.
Result<std::string> decode_strict_base64(std::string_view text);

// Opens the session through the engine, registers it and starts the pump that forwards its
// events to `on_event`; answers the new id.
boost::asio::awaitable<Result<std::string>> open_and_register(engine::Engine& engine, DuplexRegistry& registry,
                                                              schema::Request request, schema::Environment env,
                                                              const request::SettingsLayers& layers, Channel on_event,
                                                              std::optional<std::string> workspace_dir,
                                                              std::optional<std::string> project_id);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::duplex
