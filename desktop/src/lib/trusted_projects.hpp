#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <morvane/engine/project_trust.hpp>

#include "morvane/schema/result.hpp"

// The project folders whose code the user trusts on this machine. They live in the app's data
// folder and never in a project, keyed by the folder's real path, so a project cannot trust itself.
namespace morvane::desktop {

inline constexpr std::string_view trusted_projects_name = "trusted-projects.json";
// The event the window hears when the gate holds a project's code.
inline constexpr std::string_view trust_asked_event = "project-trust-asked";

schema::Result<void> set_project_trust(const std::filesystem::path& data_dir, const std::filesystem::path& project,
                                       bool trusted);

// An unreadable record trusts nothing.
bool is_project_trusted(const std::filesystem::path& data_dir, const std::filesystem::path& project);

// What the first open of a folder finds there. Only a folder holding nothing at all is one the app
// has just made, and the only kind not asked about on opening: every file counts, a document of any
// kind or not. Folders count for nothing, nor do the files the app makes on opening a project. Such
// a folder is never trusted for it: the gate holds the first code that later appears, and the
// window asks then.
struct FolderSurvey {
    bool exists = false;
    bool empty = false;
};
FolderSurvey survey_folder(const std::filesystem::path& folder);

// The same against the process's data folder, read at each call; nothing is trusted before it is set.
bool is_process_trusted(const std::filesystem::path& project);

// Who is told when the gate holds a project's code: the window, which then asks the user.
using TrustAsked = std::function<void(const std::filesystem::path& project, const std::string& held)>;
void on_trust_asked(TrustAsked asked);

// The gate every road to a project's code calls: the trust above, and the refusals said to whoever
// `on_trust_asked` names.
engine::ProjectTrust process_trust();

}  // namespace morvane::desktop
