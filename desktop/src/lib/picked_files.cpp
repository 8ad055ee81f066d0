/*
 * Keeps a per-project list of picked files in one JSON record, and answers whether a file is in
 * it. Adding and asking both build the project and file keys with the same two helpers, so a
 * change to either helper makes existing picks unfindable.
 */
#include "lib/picked_files.hpp"

#include <algorithm>
#include <mutex>

#include "lib/data_record.hpp"
#include "secrets/data_dir.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::Json;

// One spelling per project, whichever link it was opened through.
std::string project_key(const fs::path& project) { return project.empty() ? "" : folder_key(project); }

// Works on the text alone: "/a/b/../c" becomes "/a/c", and links are not followed.
std::string file_key(const fs::path& file) { return file.lexically_normal().string(); }

// {"formatVersion": 1, "projects": {PROJECT: [FILE, ...]}}, oldest pick first.
Json read_picks(const fs::path& data_dir) {
    return read_data_record(data_dir, picked_files_name, "projects", Json::object());
}

std::mutex& writing() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

schema::Result<void> remember_picks(const fs::path& data_dir, const fs::path& project,
                                    const std::vector<std::string>& files) {
    if (files.empty()) return {};
    // Held from the read to the write; otherwise two picks at the same time could each write back
    // a list without the other's files.
    std::lock_guard lock(writing());
    Json projects = read_picks(data_dir);
    Json& picks = projects[project_key(project)];
    if (!picks.is_array()) picks = Json::array();
    for (const std::string& file : files) {
        const std::string key = file_key(file);
        // Removing an earlier entry first avoids duplicates and makes a file picked again the
        // newest, so it is trimmed last.
        picks.erase(std::remove(picks.begin(), picks.end(), Json(key)), picks.end());
        picks.push_back(key);
    }
    // The oldest stand in front: with 1003 entries the first 3 go.
    if (picks.size() > max_picks_per_project)
        picks.erase(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(picks.size() - max_picks_per_project));
    return write_data_record(data_dir, picked_files_name, "projects", std::move(projects));
}

bool was_picked(const fs::path& data_dir, const fs::path& project, const fs::path& file) {
    const Json projects = read_picks(data_dir);
    auto picks = projects.find(project_key(project));
    if (picks == projects.end() || !picks->is_array()) return false;
    return std::find(picks->begin(), picks->end(), Json(file_key(file))) != picks->end();
}

schema::PickedFile process_picks() {
    return [](const fs::path& project, const fs::path& file) {
        const fs::path* dir = commands::secrets::DATA_DIR.get();
        return dir && was_picked(*dir, project, file);
    };
}

}  // namespace morvane::desktop
