#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/engine/spec/schema_fields.hpp"
#include "morvane/schema/json.hpp"

// A JSON value checked against a JSON Schema of an API description, keyword by keyword as JSON
// Schema validators read it, with OpenAPI 3.0's `nullable` and boolean exclusive bounds.
namespace morvane::engine::spec {

// The work of one check is bounded by this many schema applications per value of the document
// and of the checked value together, and never fewer than the floor.
inline constexpr std::size_t check_steps_per_value = 16;
inline constexpr std::size_t check_steps_floor = 100'000;
// Schemas applied within one another (references, combinators, nested values) at most.
inline constexpr std::size_t max_check_depth = 1'024;
// Problems named per checked value: a large body can be wrong in every item, and the list goes
// back to the client and into the mock's log.
inline constexpr std::size_t max_check_problems = 50;

// One sentence per shortfall, naming the field path; empty when the value fits. A value the
// bounds stop the check of gets a sentence saying so.
// On the request side a readOnly property need not be sent, on the response side a writeOnly one.
std::vector<std::string> check_against_schema(const SchemaRef& schema, const schema::Json& value, ExampleFor side);

// Whether the value fits, deciding at the first shortfall; a check the bounds stop counts as a fit.
bool fits_schema(const schema::Json& document, const schema::Json& schema, const schema::Json& value, ExampleFor side);

}  // namespace morvane::engine::spec
