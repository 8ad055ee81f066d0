#pragma once

#include <optional>
#include <string>

#include <morvane/engine/protocol/response.hpp>
#include <morvane/engine/settings/effective_settings.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine {

// The compact JSON a script sees as its request: name, protocol, method, url, query,
// headers, body and contentType; nothing else of the record.
std::string request_json(const schema::Request& request);

// The compact JSON a script sees as its response: status, headers, body and durationMs.
std::string response_json(const protocol::EngineResponse& response);

struct EffectiveScripts {
    std::optional<std::string> pre;
    std::optional<std::string> post;
    bool operator==(const EffectiveScripts&) const = default;
};

// A request's own entry for a phase wins, even a blank one (which switches the collection's
// script off); a blank text counts as no script.
EffectiveScripts effective_scripts(const schema::Request& request, const settings::SendLayers& layers);

}  // namespace morvane::engine
