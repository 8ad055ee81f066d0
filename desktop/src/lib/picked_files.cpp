#include "lib/picked_files.hpp"

#include <algorithm>
#include <mutex>

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/named_file.hpp"
#include "secrets/data_dir.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::Json;

constexpr int format_version = 1;

// One spelling per project, whichever link it was opened through.
std::string project_key(const fs::path& project) {
    if (project.empty()) return "";
    auto resolved = schema::resolved_path(project);
    return resolved ? resolved->string() : fs::absolute(project).lexically_normal().string();
}

std::string file_key(const fs::path& file) { return file.lexically_normal().string(); }

// {"formatVersion": 1, "projects": {PROJECT: [FILE, ...]}}, oldest pick first; anything else reads as empty.
Json read_picks(const fs::path& data_dir) {
    auto text = schema::read_named_file(data_dir / picked_files_name, schema::max_document_file_bytes);
    if (!text) return Json::object();
    auto data = schema::parse_json_text(*text, "");
    if (!data || !data->is_object() || data->value("formatVersion", 0) != format_version) return Json::object();
    auto projects = data->find("projects");
    if (projects == data->end() || !projects->is_object()) return Json::object();
    return *projects;
}

std::mutex& writing() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

schema::Result<void> remember_picks(const fs::path& data_dir, const fs::path& project,
                                    const std::vector<std::string>& files) {
    if (files.empty()) return {};
    std::lock_guard lock(writing());
    Json projects = read_picks(data_dir);
    Json& picks = projects[project_key(project)];
    if (!picks.is_array()) picks = Json::array();
    for (const std::string& file : files) {
        const std::string key = file_key(file);
        picks.erase(std::remove(picks.begin(), picks.end(), Json(key)), picks.end());
        picks.push_back(key);
    }
    if (picks.size() > max_picks_per_project)
        picks.erase(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(picks.size() - max_picks_per_project));
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    const Json record = {{"formatVersion", format_version}, {"projects", std::move(projects)}};
    // A name that is not UTF-8 is kept in a spelling that no longer matches: that pick is asked for again.
    const std::string text = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    return schema::write_file_atomic(data_dir / picked_files_name, text, 0600);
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
