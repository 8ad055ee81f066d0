#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::data {

// The per-project database and the files SQLite keeps beside it, relative to the project folder.
inline constexpr std::string_view database_path = ".morvane/morvane.db";
inline constexpr std::array<std::string_view, 4> database_suffixes = {"", "-wal", "-shm", "-journal"};

// Beside the database, the ignore file that keeps every file of it out of git without the user's help.
inline constexpr std::string_view ignore_path = ".morvane/.gitignore";

// Makes ".morvane" and ".morvane/chains" in the project folder, adds to its ignore file the lines
// of the database's files it lacks (the user's own lines stay), and answers the path of the
// per-project database inside it; the database file is left to whoever opens it.
schema::Result<std::string> ensure_data_dir(const std::string& workspace_dir);

// Whether the ignore file holds nothing but what the app writes there (its lines and comments).
bool is_own_ignore_file(const std::filesystem::path& file);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::data
