#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/schema/chain.hpp"
#include "morvane/schema/load_warning.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/yaml.hpp"

// Chain files follow the rules of collection files, under their own version.
namespace morvane::schema {

inline constexpr std::uint32_t current_chain_version = 3;

Result<LoadedDocument<Chain>> load_chain(std::string_view text);
Result<Chain> chain_from_yaml(std::string_view text);
Result<std::string> chain_to_yaml(const Chain& chain);
Result<void> migrate_chain(YamlValue& tree, std::uint32_t from_version);

}  // namespace morvane::schema
