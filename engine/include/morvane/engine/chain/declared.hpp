#pragma once

#include <optional>
#include <string>
#include <vector>

#include <morvane/schema/assertion.hpp>
#include <morvane/schema/declared_response.hpp>
#include <morvane/schema/json.hpp>

namespace morvane::engine::chain {

struct AssertionScope;

// Fields are checked on at most this many levels.
inline constexpr std::size_t max_declared_depth = 7;

// Appends a sentence per field that is missing or of another kind than declared, and one per
// group of `choices` (see `DeclaredField::choices`) the object meets no alternative of, or more
// than one of an exclusive group.
void validate_declared(const std::vector<schema::DeclaredField>& fields, const schema::Json& value,
                       const std::string& prefix, std::size_t depth, std::vector<std::string>& problems,
                       const std::vector<schema::RequiredChoice>& choices = {});

// The `schema` operator: why the body does not fit the declared response, or nothing.
std::optional<std::string> schema_reason(const schema::Assertion& assertion, const std::string& expected,
                                         const AssertionScope& scope);

}  // namespace morvane::engine::chain
