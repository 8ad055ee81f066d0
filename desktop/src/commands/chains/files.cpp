/*
 * Keeps chains as YAML files in the project's chains folder: lists, saves and deletes them. A
 * chain's file name is the slug of its name, and saving, deleting and stamping rely on that same
 * mapping. Listing hands out a stamp with each chain, and a save that brings the stamp back is
 * checked against the file before it replaces it.
 */
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <morvane/engine/chain/transform.hpp>
#include <morvane/schema/atomic_file.hpp>
#include <morvane/schema/chain_file.hpp>
#include <morvane/schema/document_save.hpp>
#include <morvane/schema/record.hpp>
#include <morvane/schema/slug.hpp>

#include "commands/chains/chains.hpp"
#include "commands/documents.hpp"
#include "commands/workspace_files.hpp"

namespace morvane::desktop::commands::chains {

namespace fs = std::filesystem;

namespace {

// Only builds the path. The folder may not exist until chain_write creates it.
fs::path chains_dir(const std::string& workspace_dir) { return fs::path(workspace_dir) / ".morvane" / "chains"; }

// A chain already kept as `.yml` is written back there rather than duplicated as `.yaml`.
fs::path file_for(const fs::path& dir, const std::string& stem) {
    const fs::path yml = dir / fmt::format("{}.yml", stem);
    const fs::path yaml = dir / fmt::format("{}.yaml", stem);
    std::error_code ec;
    // When both files exist, `.yaml` wins; with neither, a new chain gets `.yaml`. The error_code
    // overloads keep a failing lookup from throwing, and it then counts as not found.
    if (!fs::exists(yaml, ec) && fs::is_regular_file(yml, ec)) return yml;
    return yaml;
}

}  // namespace

// Pairs each readable chain with its lowercased name, sorts on that key and drops the key again.
// The key is computed once per chain, not on every comparison.
std::vector<schema::Chain> load_chains(const std::string& workspace_dir) {
    std::vector<std::pair<std::string, schema::Chain>> keyed;
    for (const std::string& text : read_yaml_documents(workspace_dir, chains_dir(workspace_dir))) {
        auto chain = schema::chain_from_yaml(text);
        if (!chain) continue;
        std::string key = engine::chain::transform("lowercase", chain->name, {});
        keyed.emplace_back(std::move(key), std::move(chain).value());
    }
    // Stable, so names that differ only in case, such as "Login" and "login", keep the order in
    // which they were read.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<schema::Chain> out;
    out.reserve(keyed.size());
    for (auto& [key, chain] : keyed) out.push_back(std::move(chain));
    return out;
}

schema::Json chains_list(const std::string& workspace_dir) {
    const fs::path dir = chains_dir(workspace_dir);
    // Stamps are taken before the documents are read. If a file changes in between, the entry
    // carries the older stamp and a later save can notice the change; the reverse order would pair
    // old content with a new stamp.
    const ListedStamps stamps = stamps_in(dir);
    schema::Json list = schema::Json::array();
    for (const schema::Chain& chain : load_chains(workspace_dir)) {
        schema::Json entry = schema::write_json(chain);
        entry["stamp"] = stamp_of(stamps, file_for(dir, schema::slug(chain.name)));
        list.push_back(std::move(entry));
    }
    return list;
}

schema::Result<std::string> chain_write(const std::string& workspace_dir, const schema::Chain& chain,
                                        const std::optional<std::string>& stamp) {
    const std::string stem = schema::slug(chain.name);
    // An empty stem would write ".yaml", which no listing reads back.
    if (stem.empty()) return schema::Error("a chain needs a name before it can be saved");
    const fs::path dir = chains_dir(workspace_dir);
    const fs::path file = file_for(dir, stem);
    // Checked before the folder is created, so that a path leading out of the project leaves
    // nothing behind.
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return std::move(inside).error();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error(os_error_with_code(ec));
    // The text is made before the existing file is read, so a chain that cannot be serialized
    // fails without touching that file.
    auto text = schema::chain_to_yaml(chain);
    if (!text) return schema::Error::format("cannot serialize chain: {}", text.error().message);
    // Filled while the existing file is read and handed to write_checked, which ties the name
    // check below to the write that follows it.
    schema::FileStamp read_as;
    auto on_disk = schema::replaced_document<schema::Chain>(
        file, [](const std::string& existing) { return schema::chain_from_yaml(existing); }, &read_as);
    if (!on_disk) return std::move(on_disk).error();
    // Different names can share a slug and so a file. The name on disk is compared to keep one
    // chain from replacing another.
    if (*on_disk) {
        if (auto same = schema::refuse_other_name(file, "chain", (*on_disk)->name, chain.name); !same)
            return std::move(same).error();
    }
    return schema::write_checked(file, *text, stamp, read_as);
}

schema::Result<void> chain_delete(const std::string& workspace_dir, const std::string& name) {
    const std::string stem = schema::slug(name);
    if (stem.empty()) return {};  // no chain can have been saved under it
    // Both spellings are removed, since deleting only `.yaml` would let a `.yml` of the same stem
    // show up in the next listing. A file that does not exist is no error for fs::remove, so
    // deleting an unknown chain succeeds.
    for (const char* extension : {"yaml", "yml"}) {
        const fs::path file = chains_dir(workspace_dir) / fmt::format("{}.{}", stem, extension);
        if (auto inside = schema::inside_project(workspace_dir, file); !inside) return inside;
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return schema::Error(os_error_with_code(ec));
    }
    return {};
}

}  // namespace morvane::desktop::commands::chains
