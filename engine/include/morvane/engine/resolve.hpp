#pragma once

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine {

// A copy of the request with its URL, query and header values, body, gRPC messages, GraphQL
// query and variables and MCP tool and arguments substituted; in strict mode the first
// placeholder naming no variable fails it.
EngineResult<schema::Request> resolve(const schema::Request& request, const schema::Environment& env, bool strict);

// A copy of `env` whose variables also hold `vars`; an entry of `vars` wins.
schema::Environment with_vars(const schema::Environment& env, const schema::TextMap& vars);

}  // namespace morvane::engine
