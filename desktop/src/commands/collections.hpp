#pragma once

#include <string>

#include "morvane/schema/collection.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::collections {

// The collection file at path, upgraded as loading does; load warnings are not reported.
schema::Result<schema::Collection> read_collection(const std::string& path);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::collections
