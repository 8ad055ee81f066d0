#pragma once

#include <string>

#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::scripts {

// Writes the script type declarations to ".morvane/morvane.d.ts" of the workspace and answers
// that relative path.
schema::Result<std::string> script_write_declarations(const std::string& workspace_dir, const std::string& content);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::scripts
