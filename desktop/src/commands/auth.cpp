#include "commands/auth.hpp"

#include <filesystem>

#include "commands/documents.hpp"
#include "lib/command_table.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::desktop::commands::auth {

schema::Result<void> auth_delete_provider(const std::string& workspace_dir, const std::string& name, Engine& engine) {
    const auto file = std::filesystem::path(workspace_dir) / ".morvane" / "auth" / (schema::slug(name) + ".yaml");
    std::error_code ec;
    std::filesystem::remove(file, ec);  // false without error when the file is already gone
    engine.clear_auth_cache();
    if (ec) return schema::Error(ec.message());
    return {};
}

std::vector<schema::AuthProvider> load_providers(const std::string& workspace_dir) {
    return load_documents<schema::AuthProvider>(std::filesystem::path(workspace_dir) / ".morvane" / "auth");
}

void register_commands(CommandTable& table) {
    table.sync("auth_delete_provider", auth_delete_provider, key<std::string>("workspaceDir"),
               key<std::string>("name"), state<Engine>);
}

}  // namespace morvane::desktop::commands::auth
