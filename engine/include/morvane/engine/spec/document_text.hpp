#pragma once

#include <string_view>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::engine::spec {

// Reads an API description, root or referenced, as JSON or YAML: mappings keep their order and
// scalar keys are text (an unquoted 200 is "200"). Text that parses as JSON is read as JSON,
// because the YAML reader refuses escaped surrogate pairs that JSON documents carry; anything
// else is YAML. Both forms stop at 128 nested collections. The error is the reader's own text.
schema::Result<schema::Json> parse_spec_text(std::string_view text);

}  // namespace morvane::engine::spec
