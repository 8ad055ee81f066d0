#pragma once

#include <string>
#include <vector>

#include "lib/shared_state.hpp"
#include "morvane/schema/auth_provider.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::auth {

// Deletes ".morvane/auth/{slug(name)}.yaml"; a missing file is no error. The engine's cached
// credentials are dropped whatever the deletion did.
schema::Result<void> auth_delete_provider(const std::string& workspace_dir, const std::string& name, Engine& engine);

// The project's auth providers from ".morvane/auth/", sorted by name; never fails.
std::vector<schema::AuthProvider> load_providers(const std::string& workspace_dir);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::auth
