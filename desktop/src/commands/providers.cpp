/*
 * Lists, writes and deletes the YAML files in a project's ".morvane/providers" folder on the
 * page's behalf. Listing passes over whatever it cannot use, while writing and deleting stop at
 * the first failure and report it. Both of these turn the given stem into a slug first, and test
 * that a path lies inside the project before they change anything there.
 */
#include "commands/providers.hpp"

#include <algorithm>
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

namespace morvane::desktop::commands::providers {

namespace fs = std::filesystem;

namespace {

fs::path providers_dir(const std::string& workspace_dir) {
    return fs::path(workspace_dir) / ".morvane" / "providers";
}

// Shared by the listing and by the read before a write, so both accept the same files. Keys become
// text because a JSON object can hold no other kind.
schema::Result<schema::Json> read_provider(const std::string& text) {
    auto tree = schema::parse_yaml_tree(text);
    if (!tree) return std::move(tree).error();
    return schema::json_of_yaml_keys_as_text(*tree);
}

// Lower-casing gives "Beta" and "beta" the same key, so their order is left to the stable sort.
std::string sort_key(const schema::Json& config) {
    if (!config.is_object()) return "";
    auto name = config.find("name");
    return name != config.end() && name->is_string() ? lower_case(name->get_ref<const std::string&>()) : "";
}

}  // namespace

schema::Json providers_list(const std::string& workspace_dir) {
    std::vector<std::pair<std::string, schema::Json>> found;
    if (!schema::inside_project(workspace_dir, providers_dir(workspace_dir))) return schema::Json::array();
    std::error_code ec;
    fs::directory_iterator it(providers_dir(workspace_dir), ec);
    // A folder that does not exist ends here too: a project without providers gives an empty list,
    // not an error.
    if (ec) return schema::Json::array();
    // On an error the iterator becomes the end iterator, so the loop stops and the files found so
    // far are still listed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file_name = it->path().filename().string();
        const auto extension = file_extension(file_name);
        if (!extension || (*extension != "yaml" && *extension != "yml")) continue;
        const std::string_view stem = file_stem(file_name);
        // JSON text has to be UTF-8, and the stem goes into the answer. The folder's own test
        // above does not cover its entries, so each one is tested as well.
        if (!engine::is_valid_utf8(file_name) || !stays_in_project(workspace_dir, *it)) continue;
        auto text = read_text_file(it->path());
        if (!text) continue;
        auto config = read_provider(*text);
        if (!config) continue;
        // The stem is only a view, so it is copied into a string that outlives this pass of the
        // loop.
        found.emplace_back(std::string(stem), std::move(config).value());
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return sort_key(a.second) < sort_key(b.second); });
    schema::Json list = schema::Json::array();
    for (auto& [stem, config] : found) list.push_back({{"stem", stem}, {"config", std::move(config)}});
    return list;
}

schema::Result<void> provider_write(const std::string& workspace_dir, const std::string& stem,
                                    const schema::Json& config) {
    const fs::path dir = providers_dir(workspace_dir);
    // Serializing comes before any work on the disk, so a config that has no YAML form leaves the
    // folder untouched.
    auto tree = schema::yaml_of_json(config);
    if (!tree) return schema::Error::format("cannot serialize provider: {}", tree.error().message);
    auto text = schema::emit_yaml(*tree);
    if (!text) return schema::Error::format("cannot serialize provider: {}", text.error().message);
    const std::string name = schema::slug(stem);
    // A provider kept as "s.yml" stays there: a ".yaml" twin would shadow it with the same stem.
    fs::path file = dir / fmt::format("{}.yaml", name);
    const fs::path yml = dir / fmt::format("{}.yml", name);
    std::error_code ec;
    if (!fs::exists(file, ec) && fs::is_regular_file(yml, ec)) file = yml;
    // Tested before the folders are created, so a refused path leaves no new directories behind.
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return inside;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error(os_error(ec));
    schema::FileStamp read_as;
    // The parsed value itself is not used: an error here returns before the write, and the stamp
    // filled in by this read is handed on to write_document.
    auto on_disk = schema::replaced_document<schema::Json>(file, read_provider, &read_as);
    if (!on_disk) return std::move(on_disk).error();
    return schema::write_document(file, *text, read_as);
}

schema::Result<void> provider_delete(const std::string& workspace_dir, const std::string& stem) {
    const std::string name = schema::slug(stem);
    // Both spellings are removed, or a remaining twin would still be listed under the same stem. A
    // failure on the second comes when the first is already gone.
    for (const char* extension : {"yaml", "yml"}) {
        const fs::path file = providers_dir(workspace_dir) / fmt::format("{}.{}", name, extension);
        if (auto inside = schema::inside_project(workspace_dir, file); !inside) return inside;
        const auto ec = remove_file(file);
        if (ec) return schema::Error(os_error(ec));
    }
    return {};
}

void register_commands(CommandTable& table) {
    table.sync("providers_list", providers_list, key<std::string>("workspaceDir"));
    table.sync("provider_write", provider_write, key<std::string>("workspaceDir"), key<std::string>("stem"),
               key<schema::Json>("config"));
    table.sync("provider_delete", provider_delete, key<std::string>("workspaceDir"), key<std::string>("stem"));
}

}  // namespace morvane::desktop::commands::providers
