#pragma once

#include <string>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::import {

// The requests of pasted curl command lines, for the page to save or open.
schema::Result<schema::Json> import_curl(const std::string& input);

// The requests of the HTTP Archive at `path`, a file the user picked.
schema::Result<schema::Json> import_har(const std::string& path);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::import
