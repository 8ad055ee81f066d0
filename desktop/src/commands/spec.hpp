#pragma once

#include <string>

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

// Loads the description at a URL or in a file, bundles its references and resolves it; the
// answer holds the resolved spec and the bundled document. Parsing and resolving leave the
// runtime's threads for the blocking pool.
boost::asio::awaitable<schema::Result<schema::Json>> resolve_spec(std::string location, Runtime& runtime);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::spec
