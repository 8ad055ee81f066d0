/*
 * Prepares the folder that holds a project's history database and answers the database's path.
 * ensure_data_dir first refuses links and places outside the project, then makes the folders, then
 * completes the ignore file, and hands out the path only when these steps have passed.
 * is_own_ignore_file judges an ignore file by the same own_ignore_lines that keep_out_of_git adds,
 * so the two agree on what the app writes.
 */
#include "commands/data.hpp"

#include <algorithm>
#include <filesystem>
#include <ranges>
#include <vector>

#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"
#include "morvane/schema/project_file.hpp"

namespace morvane::desktop::commands::data {

namespace fs = std::filesystem;

namespace {

// Begins with '#', which both git and is_own_ignore_file take as a comment.
constexpr std::string_view ignore_heading =
    "# This machine's own record of the project (history, cached specs, agent activity): never committed.\n";

// One line per file SQLite may keep, anchored to the folder the ignore file is in.
std::vector<std::string> own_ignore_lines() {
    // Gives /morvane.db, /morvane.db-wal, /morvane.db-shm and /morvane.db-journal; the empty first
    // suffix stands for the database itself.
    const std::string name = fs::path(database_path).filename().string();
    std::vector<std::string> lines;
    for (const std::string_view suffix : database_suffixes) lines.push_back("/" + name + std::string(suffix));
    return lines;
}

// Exactly as written: a line git might read otherwise (a carriage return, a space) is added again.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (const auto part : std::views::split(text, '\n')) lines.emplace_back(part.begin(), part.end());
    return lines;
}

schema::Result<void> keep_out_of_git(const fs::path& file) {
    std::error_code missing;
    if (fs::is_symlink(fs::symlink_status(file, missing)))
        return schema::Error::format("{} is a symbolic link", file.string());
    auto read = schema::read_named_file_if_present(file, schema::max_document_file_bytes);
    if (!read) return schema::Error::format("cannot read {}: {}", file.string(), read.error().message);
    // The heading is used only when there is no file; an existing one, even empty, keeps its text
    // as it is.
    std::string text = read->value_or(std::string(ignore_heading));
    const std::vector<std::string> present = lines_of(text);
    std::string added;
    for (const std::string& line : own_ignore_lines())
        if (std::find(present.begin(), present.end(), line) == present.end()) added += line + "\n";
    // With every line present the file is not rewritten, so repeated calls leave it untouched.
    if (added.empty()) return {};
    // Without this newline the first added line would join the user's last one: "build" would
    // become "build/morvane.db".
    if (!text.empty() && text.back() != '\n') text += '\n';
    return schema::write_file_atomic(file, text + added);
}

}  // namespace

bool is_own_ignore_file(const fs::path& file) {
    auto read = schema::read_named_file(file, schema::max_document_file_bytes);
    // A file that cannot be read is not claimed as the app's own.
    if (!read) return false;
    const std::vector<std::string> own = own_ignore_lines();
    const std::vector<std::string> lines = lines_of(*read);
    return std::all_of(lines.begin(), lines.end(), [&](const std::string& written) {
        // Trimmed here, unlike in keep_out_of_git, so stray spaces or a carriage return do not
        // make a line count as the user's.
        const std::string_view line = engine::trim(written);
        return line.empty() || line.starts_with('#') || std::find(own.begin(), own.end(), line) != own.end();
    });
}

schema::Result<std::string> ensure_data_dir(const std::string& workspace_dir) {
    // A cloned project could point its database at another program's file, which opening would
    // change for good: a link there, or a folder that leads out, is refused before anything is made.
    auto placed = schema::project_file(fs::path(workspace_dir), database_path);
    if (!placed) return schema::Error::format("the history database is not opened: {}", placed.error().message);
    const fs::path dir = placed->path.parent_path();
    for (const std::string_view suffix : database_suffixes) {
        fs::path file = placed->path;
        file += suffix;
        std::error_code missing;
        // symlink_status looks at the link itself, so a link whose target does not exist is caught
        // too, while a file not made yet passes.
        if (fs::is_symlink(fs::symlink_status(file, missing))) {
            return schema::Error::format("the history database is not opened: {} is a symbolic link", file.string());
        }
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error::format("cannot create {}: {}", dir.string(), os_error(ec));
    fs::create_directories(dir / "chains", ec);  // without it the page can still open its database
    if (auto kept = keep_out_of_git(dir / fs::path(ignore_path).filename()); !kept)
        return schema::Error::format("the history database is not opened: {}", kept.error().message);
    std::string database = placed->path.string();
    // Refused rather than converted, as a path with replaced bytes would name a different file.
    if (!engine::is_valid_utf8(database)) return schema::Error("data path is not valid UTF-8");
    return database;
}

void register_commands(CommandTable& table) {
    table.sync("ensure_data_dir", ensure_data_dir, key<std::string>("workspaceDir"));
}

}  // namespace morvane::desktop::commands::data
