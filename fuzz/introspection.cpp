// A GraphQL server's introspection reply, read into its schema and projected as the page keeps it.
#include <morvane/engine/contract/diff.hpp>
#include <morvane/engine/introspect/graphql_schema.hpp>

#include "readers.hpp"

namespace morvane::fuzz::introspection_target {

using namespace morvane::engine;

MORVANE_FUZZ_TARGET(introspection) {
    auto schema = introspect::parse_introspection(morvane::fuzz::text_of(data, size));
    if (!schema) return 0;
    (void)introspect::write_json(*schema).dump();
    const auto projection = contract::ResolvedSchema::from_graphql(*schema, "fuzz");
    (void)contract::write_json(projection).dump();
    // A schema compared with itself has nothing to report; anything else is a fault of the diff.
    if (!contract::diff_schemas(projection, projection).changes.empty()) __builtin_trap();
    return 0;
}

}  // namespace morvane::fuzz::introspection_target
