/*
 * Turns three page commands about a project folder into calls on the trusted-projects library:
 * storing a trust decision, reading it back, and looking at what the folder holds. No state is
 * kept here. Storing needs the app data folder, while the other two go by the workspace path
 * alone.
 */
#include "commands/project_trust.hpp"

#include "lib/command_table.hpp"
#include "lib/trusted_projects.hpp"
#include "secrets/data_dir.hpp"

namespace morvane::desktop::commands::project_trust {

schema::Result<void> project_trust_set(const std::string& workspace_dir, bool trusted) {
    // A null pointer means no data folder is set: the call then fails with a text before anything
    // is stored.
    const std::filesystem::path* dir = secrets::DATA_DIR.get();
    if (!dir) return schema::Error("this machine has no app data folder to keep the project's trust in");
    return set_project_trust(*dir, workspace_dir, trusted);
}

schema::Result<bool> project_trust_get(const std::string& workspace_dir) {
    return is_process_trusted(workspace_dir);
}

schema::Result<schema::Json> project_survey(const std::string& workspace_dir) {
    const FolderSurvey survey = survey_folder(workspace_dir);
    return schema::Json{{"exists", survey.exists}, {"empty", survey.empty}};
}

void register_commands(CommandTable& table) {
    table.sync("project_trust_set", project_trust_set, key<std::string>("workspaceDir"), key<bool>("trusted"));
    table.sync("project_trust_get", project_trust_get, key<std::string>("workspaceDir"));
    table.sync("project_survey", project_survey, key<std::string>("workspaceDir"));
}

}  // namespace morvane::desktop::commands::project_trust
