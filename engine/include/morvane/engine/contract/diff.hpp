#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/contract/schema.hpp>

namespace morvane::engine::contract {

// Every difference from `before` to `after` under the drift rules, by operation then field.
SchemaDiff diff_schemas(const ResolvedSchema& before, const ResolvedSchema& after);

// The findings on one side (inputs or outputs) of an operation both schemas hold. With `cut_at`
// (one of the two sides was cut), fields of more segments than that are neither added nor removed:
// the cut, not the API, may have left them out.
// `added_parents` holds paths of the other side that `after` added: a GraphQL argument of a field
// below the root is an input under that field's output path, new with its field.
void diff_fields(const std::string& operation, ChangeTarget target, const std::vector<SchemaField>& before,
                 const std::vector<SchemaField>& after, std::vector<SchemaChange>& changes,
                 std::optional<std::size_t> cut_at = std::nullopt, SchemaKind kind = SchemaKind::openapi,
                 const std::set<std::string>& added_parents = {});

// The members of an "enum: a | b" type text, trimmed, empty pieces dropped.
std::set<std::string> enum_members(std::string_view type_name);

}  // namespace morvane::engine::contract
