#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/schema/project_file.hpp"
#include "morvane/schema/result.hpp"

// The files the user chose in this app's file picker, per project. They live in the app's data
// folder and never in the project, so a cloned project cannot grant itself a file outside it.
namespace morvane::desktop {

inline constexpr std::string_view picked_files_name = "picked-files.json";
// Older picks of a project make way past this many.
inline constexpr std::size_t max_picks_per_project = 1000;

// Remembers `files` (absolute) as picked for `project` (empty: no project open).
schema::Result<void> remember_picks(const std::filesystem::path& data_dir, const std::filesystem::path& project,
                                    const std::vector<std::string>& files);

// Whether `file` was picked for `project`; an unreadable record counts as no pick.
bool was_picked(const std::filesystem::path& data_dir, const std::filesystem::path& project,
                const std::filesystem::path& file);

// The same against the process's data folder, read at each call; nothing is picked before it is set.
schema::PickedFile process_picks();

}  // namespace morvane::desktop
