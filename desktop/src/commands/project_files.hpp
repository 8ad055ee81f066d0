#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

// What the page asks of files a party other than the user names before it keeps them (an agent's
// body file parts in an endpoint edit): it cannot tell a link from a file itself.
namespace morvane::desktop::commands::project_files {

// Which of `paths` a send from the project at `workspace_dir` would refuse to read, each as
// `path`, `outside` (it leads out of the project) and `refusal` (the send's own text), in the
// order given. The paths are placed as the send places them, with no pick of the user's counting;
// no file is opened, and a path that does not lie in the folder by its name alone is refused
// without looking at the disk, so nothing here tells what lies elsewhere.
schema::Result<schema::Json> project_file_refusals(const std::optional<std::string>& workspace_dir,
                                                   const std::vector<std::string>& paths);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::project_files
