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

// `{stem, overlays, stamp}` rows in folder order, `stamp` that of the file a save of the stem
// writes; unreadable files are left out and a missing folder gives an empty list.
schema::Json overlays_list(const std::string& workspace_dir);
// With `stamp` (from the listing), a file changed since is left as it is; answers the new stamp.
schema::Result<std::string> overlay_write(const std::string& workspace_dir, const std::string& stem,
                                          const schema::Json& overlays,
                                          const std::optional<std::string>& stamp = std::nullopt);
// Removes both the ".yaml" and the ".yml" file of the stem; missing files are no error.
schema::Result<void> overlay_delete(const std::string& workspace_dir, const std::string& stem);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::overlays
