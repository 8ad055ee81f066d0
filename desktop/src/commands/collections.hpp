#pragma once

#include <optional>
#include <string>

#include "morvane/schema/collection.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::collections {

// The collection files lying directly in dir, as `{path, name}` rows ordered by name without
// regard to case. Files that do not load are left out, unless `unreadable` asks for them: then
// each is a row `{path, name, error}` named by its file name, with the reason it does not load.
schema::Result<schema::Json> list_collections(const std::string& dir, std::optional<bool> unreadable = std::nullopt);

// The collection file at path, upgraded as loading does; load warnings are not reported.
schema::Result<schema::Collection> read_collection(const std::string& path);
// With `stamped`, `{collection, stamp}`: the stamp of the file as read, for its save to hand back.
schema::Result<schema::Json> read_collection_command(const std::string& path, std::optional<bool> stamped);

// Replaces the file `name` (a .yaml or .yml file name, no folder) of the project folder
// atomically; a collection of a newer format is refused before the disk is touched, and so is a
// file there that does not load as a collection this build may write over, or that leads outside
// the project. With `stamp`, the file as the page read it, a file changed since is left as it is;
// answers the stamp of what it wrote.
schema::Result<std::string> write_collection(const std::string& workspace_dir, const std::string& name,
                                             const schema::Collection& collection,
                                             const std::optional<std::string>& stamp = std::nullopt);

// A missing file is no error; a file without a collection extension is never removed.
schema::Result<void> delete_collection(const std::string& path);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::collections
