#pragma once

#include <array>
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

// Makes ".morvane" and ".morvane/chains" in the project folder and answers the path of the
// per-project database inside it; the database file is left to whoever opens it.
schema::Result<std::string> ensure_data_dir(const std::string& workspace_dir);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::data
