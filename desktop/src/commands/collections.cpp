/*
 * Lists, reads, saves and deletes the collection files of a project folder. The listing and the
 * read command both go through read_collection, which checks that the file stays in its project
 * before opening it. A save serializes first, then judges the file name, the place and the file
 * already on disk, and writes only when all of them pass. The stamp handed out with a read comes
 * back with the save, which uses it to notice a change in between.
 */
#include "commands/collections.hpp"

#include <algorithm>
#include <filesystem>

#include "commands/documents.hpp"
#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/collection_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/ipc_records.hpp"

namespace morvane::desktop::commands::collections {

namespace fs = std::filesystem;

namespace {

// A file this build may write a collection over: one that loads, at this build's version or older.
schema::Result<schema::Collection> replaceable_collection(const std::string& text) {
    auto collection = schema::from_yaml(text);
    // Only a collection that loaded has a version to compare; a text that did not load returns the
    // loader's own error below.
    if (collection && collection->formatVersion > schema::current_collection_version)
        return schema::Error::format("it declares formatVersion {} but this build understands {}",
                                     collection->formatVersion, schema::current_collection_version);
    return collection;
}

// Collections lie directly in their project folder, so the folder holding one is its project.
schema::Result<void> in_its_project(const std::string& path) {
    return schema::inside_project(fs::path(path).parent_path(), path);
}

}  // namespace

schema::Result<schema::Json> list_collections(const std::string& dir, std::optional<bool> unreadable) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return schema::Error::format("cannot read {}: {}", dir, os_error(ec));
    struct Row {
        std::string path, name, order;
        std::optional<std::string> error;
    };
    std::vector<Row> rows;
    // The increment that takes an error code does not throw: on failure it sets ec and turns the
    // iterator into the end, so the loop stops and ec is looked at afterwards.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file_name = it->path().filename().string();
        if (!is_yaml_document(file_name)) continue;
        // Separate from ec, so an entry whose kind cannot be told is skipped instead of counting
        // as a failed walk.
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec) || !stays_in_project(dir, *it)) continue;
        std::string path = engine::utf8_lossy((fs::path(dir) / file_name).string());
        auto collection = read_collection(path);
        if (!collection) {
            if (unreadable.value_or(false)) {
                std::string name = engine::utf8_lossy(file_name);
                // Worked out before the name is moved into the row; a file that does not load is
                // sorted by its file name among the others.
                std::string order = lower_case(name);
                rows.push_back({std::move(path), std::move(name), std::move(order), collection.error().message});
            }
            continue;
        }
        std::string order = lower_case(collection->name);
        rows.push_back({std::move(path), std::move(collection->name), std::move(order), std::nullopt});
    }
    if (ec) return schema::Error(os_error(ec));  // an entry that could not be read ends the walk
    // Stable, so names that differ only in case, such as "Users" and "users" with the same key,
    // keep the order in which the walk met them.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.order < b.order; });
    schema::Json list = schema::Json::array();
    for (Row& row : rows) {
        schema::Json entry = {{"path", std::move(row.path)}, {"name", std::move(row.name)}};
        if (row.error) entry["error"] = std::move(*row.error);
        list.push_back(std::move(entry));
    }
    return list;
}

// Every error but the one about leaving the project is prefixed with the path, since the listing
// passes these messages on to the page. The size limit applies while reading, before any parsing.
schema::Result<schema::Collection> read_collection(const std::string& path) {
    if (auto inside = in_its_project(path); !inside) return std::move(inside).error();
    auto text = read_text_file(path, schema::max_collection_file_bytes);
    if (!text) return schema::Error::format("cannot read {}: {}", path, text.error().message);
    auto collection = schema::from_yaml(*text);
    if (!collection) return schema::Error::format("invalid collection {}: {}", path, collection.error().message);
    return collection;
}

schema::Result<schema::Json> read_collection_command(const std::string& path, std::optional<bool> stamped) {
    // Stamped before the read: a write landing meanwhile makes the save refuse, never pass.
    const schema::FileStamp before = schema::file_stamp(path);
    auto collection = read_collection(path);
    if (!collection) return std::move(collection).error();
    schema::Json json = schema::write_json(*collection);
    // Without the flag the answer is the bare collection, not wrapped in an object, so the two
    // forms differ in shape.
    if (!stamped.value_or(false)) return json;
    return schema::Json{{"collection", std::move(json)}, {"stamp", schema::stamp_text(before)}};
}

schema::Result<std::string> write_collection(const std::string& workspace_dir, const std::string& name,
                                             const schema::Collection& collection,
                                             const std::optional<std::string>& stamp) {
    // Done before anything on disk is looked at, so a collection that cannot be serialized leaves
    // no new folder behind.
    auto text = schema::to_yaml(collection);
    if (!text) return schema::Error::format("cannot serialize: {}", text.error().message);
    const fs::path file_name(name);
    // A name with a folder in it differs from its own last part: "sub/users.yaml" against
    // "users.yaml" is refused, while a plain "users.yaml" equals itself.
    if (file_name != file_name.filename() || !is_yaml_document(file_name))
        return schema::Error::format("{} is not the name of a collection file: give a .yaml or .yml file name, without "
                                     "a folder",
                                     name);
    const fs::path path = fs::path(workspace_dir) / file_name;
    // Must come before the folder is created and the old file read, so that a path leading out of
    // the project causes neither.
    if (auto inside = schema::inside_project(workspace_dir, path); !inside) return std::move(inside).error();
    if (!workspace_dir.empty()) {
        std::error_code ec;
        fs::create_directories(workspace_dir, ec);
        if (ec) return schema::Error::format("cannot create {}: {}", workspace_dir, os_error(ec));
    }
    // Filled in by replaced_document and passed on to write_checked, so the write can be checked
    // against the very file that was judged replaceable.
    schema::FileStamp read_as;
    auto on_disk = schema::replaced_document<schema::Collection>(path, replaceable_collection, &read_as,
                                                                 schema::max_collection_file_bytes);
    if (!on_disk) return std::move(on_disk).error();
    return schema::write_checked(path, *text, stamp, read_as, schema::max_collection_file_bytes);
}

schema::Result<void> delete_collection(const std::string& path) {
    std::error_code ec;
    // Comes before the extension check, so a missing path succeeds whatever its name is, while an
    // existing file of another kind is an error.
    if (!fs::exists(fs::status(path, ec)) || ec) return {};
    if (!is_yaml_document(path))
        return schema::Error::format("refusing to delete non-collection file {}", path);
    // A folder that happens to be named like a collection stays.
    if (const auto removed = remove_file(path)) return schema::Error::format("cannot delete {}: {}", path, os_error(removed));
    return {};
}

void register_commands(CommandTable& table) {
    table.sync("list_collections", list_collections, key<std::string>("dir"), key<std::optional<bool>>("unreadable"));
    // Bound to the command form and not to read_collection, as the page needs JSON and may ask for
    // the stamp.
    table.sync("read_collection", read_collection_command, key<std::string>("path"), key<std::optional<bool>>("stamped"));
    table.sync("write_collection", write_collection, key<std::string>("workspaceDir"), key<std::string>("name"),
               key<schema::Collection>("collection"), key<std::optional<std::string>>("stamp"));
    table.sync("delete_collection", delete_collection, key<std::string>("path"));
}

}  // namespace morvane::desktop::commands::collections
