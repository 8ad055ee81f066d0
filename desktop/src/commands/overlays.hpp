#pragma once

#include <string>
#include <string_view>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

// The files of ".morvane/overlays": one YAML document per API provider, holding the page's
// edits to the requests generated from its spec. The content is the page's; it is not checked.
namespace morvane::desktop::commands::overlays {

// The file stem for a provider id (the one slug rule of file names).
std::string slug(std::string_view stem);

// `{stem, overlays}` rows in folder order; unreadable files are left out and a missing folder
// gives an empty list.
schema::Json overlays_list(const std::string& workspace_dir);
schema::Result<void> overlay_write(const std::string& workspace_dir, const std::string& stem,
                                   const schema::Json& overlays);
// Removes both the ".yaml" and the ".yml" file of the stem; missing files are no error.
schema::Result<void> overlay_delete(const std::string& workspace_dir, const std::string& stem);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::overlays
