#include "commands/data.hpp"

#include <filesystem>

#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/project_file.hpp"

namespace morvane::desktop::commands::data {

namespace fs = std::filesystem;

schema::Result<std::string> ensure_data_dir(const std::string& workspace_dir) {
    // A cloned project could point its database at another program's file, which opening would
    // change for good: a link there, or a folder that leads out, is refused before anything is made.
    auto placed = schema::project_file(fs::path(workspace_dir), database_path);
    if (!placed) return schema::Error::format("the history database is not opened: {}", placed.error().message);
    const fs::path dir = placed->path.parent_path();
    for (const std::string_view suffix : database_suffixes) {
        fs::path file = placed->path;
        file += suffix;
        std::error_code missing;
        if (fs::is_symlink(fs::symlink_status(file, missing))) {
            return schema::Error::format("the history database is not opened: {} is a symbolic link", file.string());
        }
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error::format("cannot create {}: {}", dir.string(), os_error(ec));
    fs::create_directories(dir / "chains", ec);  // without it the page can still open its database
    std::string database = placed->path.string();
    if (!engine::is_valid_utf8(database)) return schema::Error("data path is not valid UTF-8");
    return database;
}

void register_commands(CommandTable& table) {
    table.sync("ensure_data_dir", ensure_data_dir, key<std::string>("workspaceDir"));
}

}  // namespace morvane::desktop::commands::data
