#include "commands/data.hpp"

#include <filesystem>

#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/engine/text.hpp"

namespace morvane::desktop::commands::data {

namespace fs = std::filesystem;

schema::Result<std::string> ensure_data_dir(const std::string& workspace_dir) {
    const fs::path dir = fs::path(workspace_dir) / ".morvane";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error::format("cannot create {}: {}", dir.string(), os_error(ec));
    fs::create_directories(dir / "chains", ec);  // without it the page can still open its database
    std::string database = (dir / "morvane.db").string();
    if (!engine::is_valid_utf8(database)) return schema::Error("data path is not valid UTF-8");
    return database;
}

void register_commands(CommandTable& table) {
    table.sync("ensure_data_dir", ensure_data_dir, key<std::string>("workspaceDir"));
}

}  // namespace morvane::desktop::commands::data
