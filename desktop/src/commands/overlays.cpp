/*
 * Lists, saves and deletes the overlay documents of a workspace, each in a YAML file named by the
 * slug of its stem. A listing hands out a stamp with each document, and a save can give it back,
 * which is how a file changed in between is noticed. Saving and deleting first check that the path
 * lies inside the project and answer an error if it does not, while the listing leaves out what it
 * cannot read.
 */
#include "commands/overlays.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "commands/documents.hpp"
#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/slug.hpp"
#include "morvane/schema/yaml_json.hpp"

namespace morvane::desktop::commands::overlays {

namespace fs = std::filesystem;

namespace {

fs::path overlay_dir(const std::string& workspace_dir) { return fs::path(workspace_dir) / ".morvane" / "overlays"; }

schema::Result<schema::Json> read_overlays(const std::string& text) {
    auto tree = schema::parse_yaml_tree(text);
    if (!tree) return std::move(tree).error();
    return schema::json_of_yaml(*tree);
}

}  // namespace

std::string slug(std::string_view stem) { return schema::slug(stem); }

schema::Json overlays_list(const std::string& workspace_dir) {
    schema::Json list = schema::Json::array();
    if (!schema::inside_project(workspace_dir, overlay_dir(workspace_dir))) return list;
    // Stamps are taken before the texts are read: if a file changes in between, its row carries
    // the older stamp, and a save with that stamp sees the change.
    const ListedStamps stamps = stamps_in(overlay_dir(workspace_dir));
    std::error_code ec;
    fs::directory_iterator it(overlay_dir(workspace_dir), ec);
    if (ec) return list;
    // An error while stepping makes `it` the end iterator, so the rows read so far are still
    // answered.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file_name = it->path().filename().string();
        const auto extension = file_extension(file_name);
        if (!extension || (*extension != "yaml" && *extension != "yml")) continue;
        const std::string_view stem = file_stem(file_name);
        if (!engine::is_valid_utf8(stem) || !stays_in_project(workspace_dir, *it)) continue;
        auto text = read_text_file(it->path());
        if (!text) continue;
        auto overlays = read_overlays(*text);
        if (!overlays) continue;
        // The stamp is looked up under the name `overlay_write` would use, not the file's own, so
        // the row of a `.yml` file gets the stamp that belongs to the `.yaml` name.
        list.push_back({{"stem", std::string(stem)},
                        {"overlays", std::move(*overlays)},
                        {"stamp", stamp_of(stamps, fmt::format("{}.yaml", slug(stem)))}});
    }
    return list;
}

schema::Result<std::string> overlay_write(const std::string& workspace_dir, const std::string& stem,
                                          const schema::Json& overlays, const std::optional<std::string>& stamp) {
    const std::string name = slug(stem);
    // An empty stem would write ".yaml", which no listing reads back.
    if (name.empty()) return schema::Error("an overlay needs its API provider's id before it can be saved");
    const fs::path dir = overlay_dir(workspace_dir);
    const fs::path file = dir / fmt::format("{}.yaml", name);
    // Checked before `create_directories`, so that a path leading out of the project creates no
    // folder there.
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return std::move(inside).error();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error(os_error(ec));
    auto tree = schema::yaml_of_json(overlays);
    if (!tree) return schema::Error::format("cannot serialize overlays: {}", tree.error().message);
    schema::FileStamp read_as;
    // `read_as` is filled while the file on disk is read and then goes to `write_checked`, which
    // can compare it with the state at the time of the write. An error here ends the save with the
    // file untouched.
    auto on_disk = schema::replaced_document<schema::Json>(file, read_overlays, &read_as);
    if (!on_disk) return std::move(on_disk).error();
    auto text = schema::emit_yaml(*tree);
    if (!text) return schema::Error::format("cannot serialize overlays: {}", text.error().message);
    return schema::write_checked(file, *text, stamp, read_as);
}

schema::Result<void> overlay_delete(const std::string& workspace_dir, const std::string& stem) {
    const std::string name = slug(stem);
    if (name.empty()) return {};  // nothing can have been saved under it
    // Both extensions go, since the listing reads both and a leftover would show up there again. A
    // failure on the second leaves the first already removed.
    for (const char* extension : {"yaml", "yml"}) {
        const fs::path file = overlay_dir(workspace_dir) / fmt::format("{}.{}", name, extension);
        if (auto inside = schema::inside_project(workspace_dir, file); !inside) return inside;
        const auto ec = remove_file(file);
        if (ec) return schema::Error(os_error(ec));
    }
    return {};
}

void register_commands(CommandTable& table) {
    table.sync("overlays_list", overlays_list, key<std::string>("workspaceDir"));
    table.sync("overlay_write", overlay_write, key<std::string>("workspaceDir"), key<std::string>("stem"),
               key<schema::Json>("overlays"), key<std::optional<std::string>>("stamp"));
    table.sync("overlay_delete", overlay_delete, key<std::string>("workspaceDir"), key<std::string>("stem"));
}

}  // namespace morvane::desktop::commands::overlays
