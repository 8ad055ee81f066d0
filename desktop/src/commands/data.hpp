#pragma once

#include <string>

#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::data {

// Makes ".morvane" and ".morvane/chains" in the project folder and answers the path of the
// per-project database inside it; the database file is left to whoever opens it.
schema::Result<std::string> ensure_data_dir(const std::string& workspace_dir);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::data
