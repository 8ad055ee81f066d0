#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::discover {

// The descriptions found at the well-known paths below `base_url`, as {url, title?, version?}.
boost::asio::awaitable<schema::Result<schema::Json>> discover_specs(std::string base_url, schema::TextMap headers);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::discover
