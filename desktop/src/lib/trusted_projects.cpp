#include "lib/trusted_projects.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "commands/data.hpp"
#include "lib/data_record.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "secrets/data_dir.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::Json;

// {"formatVersion": 1, "projects": [FOLDER, ...]}
Json read_trusted(const fs::path& data_dir) {
    return read_data_record(data_dir, trusted_projects_name, "projects", Json::array());
}

std::mutex& asker_mutex() {
    static std::mutex mutex;
    return mutex;
}

TrustAsked& asker() {
    static TrustAsked asked;
    return asked;
}

std::mutex& trust_writes() {
    static std::mutex mutex;
    return mutex;
}

// The record as last read, kept while its file's stamp stays the same: every send from a project
// folder asks, and the file changes only when someone trusts or distrusts a folder. A stamp is
// only as fine as the file system's clock, so a file written less than a second before it was read
// (when a second write could keep its stamp) is read again each time; this process's own writes
// drop what was kept besides.
constexpr std::chrono::seconds settled_after{1};

struct TrustedRead {
    fs::path file;
    schema::FileStamp stamp;
    Json projects;
};

std::mutex& read_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<TrustedRead>& last_read() {
    static std::optional<TrustedRead> read;
    return read;
}

void forget_read() {
    std::lock_guard lock(read_mutex());
    last_read().reset();
}

bool holds_folder(const fs::path& data_dir, const Json& key) {
    const fs::path file = data_dir / trusted_projects_name;
    const schema::FileStamp stamp = schema::file_stamp(file);
    const auto holds = [&](const Json& projects) {
        return std::find(projects.begin(), projects.end(), key) != projects.end();
    };
    {
        std::lock_guard lock(read_mutex());
        const auto& read = last_read();
        if (stamp.exists && read && read->file == file && read->stamp == stamp) return holds(read->projects);
    }
    // Stamped before it is read: a write in between shows as a new stamp at the next call.
    Json projects = read_trusted(data_dir);
    const bool held = holds(projects);
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.modified.tv_sec) + std::chrono::nanoseconds(stamp.modified.tv_nsec)));
    if (stamp.exists && modified + settled_after <= std::chrono::system_clock::now()) {
        std::lock_guard lock(read_mutex());
        last_read() = TrustedRead{file, stamp, std::move(projects)};
    }
    return held;
}

// What opening a project makes there: the database and its files, and the ignore file beside them
// while it holds only the app's lines. A database committed by someone else passes too: it holds
// no code, and the folder is not trusted for being taken as new, only left unasked until code appears.
bool is_own_file(const fs::path& folder, const fs::path& file) {
    const fs::path relative = file.lexically_relative(folder);
    if (relative == fs::path(commands::data::ignore_path)) return commands::data::is_own_ignore_file(file);
    return std::any_of(commands::data::database_suffixes.begin(), commands::data::database_suffixes.end(),
                       [&](std::string_view suffix) {
                           return relative == fs::path(std::string(commands::data::database_path) += suffix);
                       });
}

}  // namespace

FolderSurvey survey_folder(const fs::path& folder) {
    FolderSurvey survey;
    std::error_code ec;
    survey.exists = !folder.empty() && fs::is_directory(folder, ec);
    if (!survey.exists) return survey;
    // The first file found answers; a folder that cannot be read through counts as holding files.
    fs::recursive_directory_iterator entry(folder, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && entry != end; entry.increment(ec)) {
        const fs::file_status status = entry->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) continue;
        if (fs::is_regular_file(status) && is_own_file(folder, entry->path())) continue;
        return survey;
    }
    survey.empty = !ec;
    return survey;
}

schema::Result<void> set_project_trust(const fs::path& data_dir, const fs::path& project, bool trusted) {
    if (project.empty()) return schema::Error("a project folder is needed to trust it");
    std::lock_guard lock(trust_writes());
    Json projects = read_trusted(data_dir);
    const Json key = folder_key(project);
    projects.erase(std::remove(projects.begin(), projects.end(), key), projects.end());
    if (trusted) projects.push_back(key);
    auto written = write_data_record(data_dir, trusted_projects_name, "projects", std::move(projects));
    forget_read();
    return written;
}

bool is_project_trusted(const fs::path& data_dir, const fs::path& project) {
    if (project.empty()) return false;
    return holds_folder(data_dir, Json(folder_key(project)));
}

bool is_process_trusted(const fs::path& project) {
    const fs::path* dir = commands::secrets::DATA_DIR.get();
    return dir && is_project_trusted(*dir, project);
}

void on_trust_asked(TrustAsked asked) {
    std::lock_guard lock(asker_mutex());
    asker() = std::move(asked);
}

engine::ProjectTrust process_trust() {
    engine::ProjectTrust trust;
    trust.trusted = is_process_trusted;
    trust.asked = [](const fs::path& project, const std::string& held) {
        TrustAsked asked;
        {
            std::lock_guard lock(asker_mutex());
            asked = asker();
        }
        if (asked) asked(project, held);
    };
    return trust;
}

}  // namespace morvane::desktop
