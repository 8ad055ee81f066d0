#pragma once

#include <nlohmann/json.hpp>

namespace morvane::schema {

// Keeps the insertion order of object members, as every document and schema needs.
using Json = nlohmann::ordered_json;

}  // namespace morvane::schema
