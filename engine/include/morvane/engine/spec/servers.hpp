#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/text_map.hpp"

// Where an API lives: the `servers` lists of a document, a path item or an operation.
namespace morvane::engine::spec {

// The entry's URL with each {name} replaced by its text default; none without a text `url`.
std::optional<std::string> render_server_url(const schema::Json& server);

// The variables whose default is a text, by name.
schema::TextMap server_variables(const schema::Json& server);

// The first absolute (http:// or https://) rendered URL of the node's own `servers`, without
// trailing "/". Parents are not consulted.
std::optional<std::string> server_base_of(const schema::Json& node);

// The document's top-level servers, relative ones included.
std::vector<ServerDoc> servers(const schema::Json& document);

}  // namespace morvane::engine::spec
