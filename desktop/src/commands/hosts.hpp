#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/json.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::hosts {

// The host[:port] each URL, gRPC target or WebSocket URL connects to once `variables` fill it,
// read by the engine's one URL reader; null where its authority keeps a placeholder or the
// reader refuses it. A typed URL without a scheme is http, as the send takes it.
schema::Json url_hosts(const std::vector<std::string>& urls, const std::optional<schema::TextMap>& variables);

// Those of `names` whose {{name}} sits in some URL's authority as the reader delimits it: a value
// given to one of them decides where that URL goes.
std::vector<std::string> url_host_names(const std::vector<std::string>& urls, const std::vector<std::string>& names);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::hosts
