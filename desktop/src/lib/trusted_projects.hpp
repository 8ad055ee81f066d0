#pragma once

#include <filesystem>
#include <string_view>

#include <morvane/engine/project_trust.hpp>

#include "morvane/schema/result.hpp"

// The project folders whose code the user trusts on this machine. They live in the app's data
// folder and never in a project, keyed by the folder's real path, so a project cannot trust itself.
namespace morvane::desktop {

inline constexpr std::string_view trusted_projects_name = "trusted-projects.json";

schema::Result<void> set_project_trust(const std::filesystem::path& data_dir, const std::filesystem::path& project,
                                       bool trusted);

// An unreadable record trusts nothing.
bool is_project_trusted(const std::filesystem::path& data_dir, const std::filesystem::path& project);

// What the first open of a folder finds there. Only a folder holding nothing at all is one the app
// has just made, and the only kind trusted unasked: every file counts, a document of any kind or
// not, since a pull can turn any folder's files into code that runs. Folders count for nothing,
// nor does the project database the app makes on opening a project.
struct FolderSurvey {
    bool exists = false;
    bool empty = false;
};
FolderSurvey survey_folder(const std::filesystem::path& folder);

// The same against the process's data folder, read at each call; nothing is trusted before it is set.
engine::ProjectTrust process_trust();

}  // namespace morvane::desktop
