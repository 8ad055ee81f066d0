#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/schema/collection.hpp"
#include "morvane/schema/load_warning.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/yaml.hpp"

namespace morvane::schema {

inline constexpr std::uint32_t current_collection_version = 2;

// The text of a collection file, its version reconciled: an older file is upgraded, a newer
// one loses the keys this build does not model.
Result<LoadedDocument<Collection>> load_collection(std::string_view text);

// load_collection without the warnings: what every caller uses.
Result<Collection> from_yaml(std::string_view text);

// Refuses a collection of a newer version, whose unmodelled keys were dropped on loading.
Result<std::string> to_yaml(const Collection& collection);

// Upgrades a document tree in place, one version step at a time.
Result<void> migrate_collection(YamlValue& tree, std::uint32_t from_version);

}  // namespace morvane::schema
