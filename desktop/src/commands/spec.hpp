#pragma once

#include <boost/asio/awaitable.hpp>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
class Runtime;
}

// API descriptions turned into endpoints for the page.
namespace morvane::desktop::commands::spec {

// The page re-resolves a cached document with it; the answer is the resolved spec's JSON.
schema::Result<schema::Json> resolve_spec_document(const schema::Json& document);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::spec
