#pragma once

#include <string>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::project_trust {

// The page's prompt and Settings give or take back trust; no agent tool reaches these.
schema::Result<void> project_trust_set(const std::string& workspace_dir, bool trusted);
schema::Result<bool> project_trust_get(const std::string& workspace_dir);
// {"exists": whether a folder is there, "empty": whether it holds nothing at all}: the page opens no
// project on a folder that is not there, and trusts unasked only one that is empty.
schema::Result<schema::Json> project_survey(const std::string& workspace_dir);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::project_trust
