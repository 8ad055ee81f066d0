#pragma once

#include <string_view>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/yaml.hpp"

namespace morvane::schema {

// A YAML tree as the JSON value it stands for: tags are dropped and mappings keep their order.
// Fails on a mapping key that is not a text, which JSON cannot hold.
Result<Json> json_of_yaml(const YamlValue& value);
// The same, with scalar keys read as their text, as API descriptions need: an unquoted status
// 200 is the key "200". Keys that are collections still fail.
Result<Json> json_of_yaml_keys_as_text(const YamlValue& value);

// YAML text straight into the JSON value that `parse_yaml_tree` and then
// `json_of_yaml_keys_as_text` give, with the same errors, without building the tree.
Result<Json> parse_yaml_json_keys_as_text(std::string_view text);

// A JSON value as a YAML tree that reads back to the same value. Fails on binary values and,
// as the YAML reader does, on more than 128 nested arrays and objects.
Result<YamlValue> yaml_of_json(const Json& value);

}  // namespace morvane::schema
