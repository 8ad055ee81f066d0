#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <morvane/engine/engine.hpp>

#include "commands/request/args.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::request {

// The page's sending and network settings, the engine-wide layer.
struct SendOptionsArgs {
    std::uint64_t timeoutMs = 0;
    bool insecure = false;
    bool followRedirects = true;
    std::uint64_t maxRedirects = 0;
    std::uint64_t maxResponseBytes = 0;
    bool cookies = true;
    std::optional<bool> strictVariables;
    std::optional<schema::HttpVersion> httpVersion;
    std::optional<schema::ProxySettings> proxy;
    std::optional<schema::TlsSettings> tls;
};

// Replaces the options whole: absent strict variables turn them on, there are never gRPC
// options afterwards.
void set_send_options(engine::Engine& engine, const SendOptionsArgs& args);

// With `hide_proxy_user`, the proxy URL's user part shows only as the URL reader marks it: an
// agent reads these settings, and the part may hold a password or a token.
schema::Json effective_settings(const engine::Engine& engine, std::optional<schema::SendSettings> settings,
                                std::optional<SettingsLayers> layers, std::optional<std::string> workspace_dir,
                                bool hide_proxy_user = false);

void register_option_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::request
