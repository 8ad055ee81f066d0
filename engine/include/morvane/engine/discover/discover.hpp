#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvane/engine/engine_error.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/text_map.hpp"

// Finds API descriptions a server publishes at well-known paths.
namespace morvane::engine::discover {

inline constexpr std::chrono::milliseconds probe_timeout{6'000};

struct DiscoveredSpec {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> version;
};

schema::Json to_json(const DiscoveredSpec& found);

// Probes the eleven paths below `base_url` at once and answers what was found, in path order.
// Fails only on a blank base or one that is not http(s).
boost::asio::awaitable<EngineResult<std::vector<DiscoveredSpec>>> discover_specs(
    std::string base_url, schema::TextMap headers, std::chrono::milliseconds timeout = probe_timeout);

// Never fails: anything short of a 2xx description gives none.
boost::asio::awaitable<std::optional<DiscoveredSpec>> probe(std::string url, schema::TextMap headers,
                                                            std::chrono::milliseconds timeout);

bool looks_like_openapi(const schema::Json& document);

}  // namespace morvane::engine::discover
