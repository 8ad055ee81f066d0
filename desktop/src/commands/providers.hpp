#pragma once

#include <string>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

// API provider files under ".morvane/providers", one YAML document each, kept as untyped values:
// the page owns their layout.
namespace morvane::desktop::commands::providers {

// Every readable "{stem}.yaml" or "{stem}.yml" as {stem, config}, ordered by the lower-cased
// `name` of each config (files without a text name first). Never fails.
schema::Json providers_list(const std::string& workspace_dir);

// Writes `config` as "{slug(stem)}.yaml", or over "{slug(stem)}.yml" when only that file exists.
schema::Result<void> provider_write(const std::string& workspace_dir, const std::string& stem,
                                    const schema::Json& config);

// Removes "{slug(stem)}.yaml" and then "{slug(stem)}.yml"; missing files are no error.
schema::Result<void> provider_delete(const std::string& workspace_dir, const std::string& stem);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::providers
