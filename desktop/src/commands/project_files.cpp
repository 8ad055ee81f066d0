/*
 * Tells which of a list of named files would be refused for a project folder, and registers that
 * check as a command. The folder is validated first, and a bad one fails the whole call. Each name
 * then passes a test on its text alone before the engine is asked to place it, and the refusals
 * are gathered into a JSON array.
 */
#include "commands/project_files.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "morvane/engine/engine.hpp"

namespace morvane::desktop::commands::project_files {

namespace fs = std::filesystem;

namespace {

// By its name alone: relative, or absolute below the folder. The project rule refuses a climb itself.
bool named_inside(const fs::path& folder, const fs::path& named) {
    // A relative name passes here and is left to engine::send_file.
    if (!named.is_absolute()) return true;
    // Purely lexical, without touching the disk. With the folder "/srv/p", "/srv/p/../q"
    // normalises to "/srv/q" and comes out as "../q", so it is outside. An empty result means no
    // relative path exists between the two.
    const fs::path below = named.lexically_normal().lexically_relative(folder);
    return !below.empty() && *below.begin() != "..";
}

schema::Result<fs::path> project_folder(const std::optional<std::string>& workspace_dir) {
    if (!workspace_dir || workspace_dir->empty()) {
        return schema::Error("no project folder is given to place the files in");
    }
    fs::path folder = fs::path(*workspace_dir).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "/srv/p/" names "/srv/p"
    if (!folder.is_absolute()) {
        return schema::Error::format("{} is not a project folder: it is not an absolute path", *workspace_dir);
    }
    std::error_code ec;
    // The error_code overload reports a failed lookup through ec instead of throwing, and its
    // message goes into the refusal.
    if (!fs::is_directory(folder, ec)) {
        return schema::Error::format("{} is not a project folder: {}", *workspace_dir,
                                     ec ? ec.message() : std::string("it is not a folder"));
    }
    return folder;
}

}  // namespace

// Accepted and empty names leave no entry, so an empty array means nothing was refused. Entries
// keep the order of `paths`, and a repeated name is judged again.
schema::Result<schema::Json> project_file_refusals(const std::optional<std::string>& workspace_dir,
                                                   const std::vector<std::string>& paths) {
    auto folder = project_folder(workspace_dir);
    if (!folder) return std::move(folder).error();
    const std::optional<fs::path> workspace = *folder;
    schema::Json refused = schema::Json::array();
    for (const std::string& named : paths) {
        if (named.empty()) continue;  // the send leaves an empty path to the body reader
        std::string refusal;
        if (!named_inside(*folder, fs::path(named))) {
            // The engine supplies this wording, which the comparison below relies on.
            refusal = engine::outside_project_refusal(named);
        } else if (auto placed = engine::send_file(workspace, named, {}); !placed) {
            refusal = std::move(placed).error().message;
        } else {
            continue;
        }
        // Compares the text, so the same refusal coming from engine::send_file is flagged as
        // outside too. This must happen before `refusal` is moved into the entry.
        const bool outside = refusal == engine::outside_project_refusal(named);
        refused.push_back({{"path", named}, {"outside", outside}, {"refusal", std::move(refusal)}});
    }
    return refused;
}

void register_commands(CommandTable& table) {
    // The keys stand in the order of the function's parameters.
    table.sync("project_file_refusals", project_file_refusals, key<std::optional<std::string>>("workspaceDir"),
               key<std::vector<std::string>>("paths"));
}

}  // namespace morvane::desktop::commands::project_files
