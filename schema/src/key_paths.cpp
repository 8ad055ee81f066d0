/*
 * Lists the fields a tree uses as dotted paths, and strips from a tree the fields that a given set
 * of paths lacks. The known sets come from walking exemplar values, so a field that its exemplar
 * leaves out counts as unknown. Both walks must build paths alike, or pruning would drop valid
 * fields.
 */
#include "morvane/schema/key_paths.hpp"

#include <array>
#include <utility>
#include <vector>

#include "morvane/schema/detail/readers.hpp"
#include "morvane/schema/exemplars.hpp"

namespace morvane::schema {

namespace {

// Keys whose contents are left to the user. They are matched by name alone, at whatever depth they
// appear.
constexpr std::array<std::string_view, 7> free_form_keys = {"args",      "vars",     "query",      "config",
                                                            "headers",   "variables", "extraParams"};

std::string join(std::string_view prefix, std::string_view key) {
    if (prefix.empty()) return std::string(key);
    std::string path;
    path.reserve(prefix.size() + 1 + key.size());
    path.append(prefix).append(".").append(key);
    return path;
}

}  // namespace

bool is_free_form_key(std::string_view key) {
    for (auto k : free_form_keys)
        if (k == key) return true;
    return false;
}

// A value carrying a tag is not walked: it is not the plain shape a record writer emits.
void collect_field_paths(const YamlValue& tree, std::string_view prefix, KeyPathSet& paths) {
    // Items take the sequence's own prefix, with no index: {a: [{b: 1}]} gives "a" and "a.b".
    if (tree.is_sequence()) {
        for (const auto& item : tree.items()) collect_field_paths(item, prefix, paths);
        return;
    }
    if (!tree.is_mapping()) return;
    for (const auto& entry : tree.entries()) {
        const YamlValue& key = detail::untag(entry.key);
        if (!key.is_string()) continue;
        std::string path = join(prefix, key.as_string());
        // The free-form key itself is recorded, but nothing below it. The recursion views `path`
        // as its prefix, so the move into the set has to come after.
        if (!is_free_form_key(key.as_string())) collect_field_paths(entry.value, path, paths);
        paths.insert(std::move(path));
    }
}

const KeyPathSet& known_collection_field_paths() {
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    static const KeyPathSet paths = field_paths_of(exemplar_collection());
    return paths;
}

const KeyPathSet& known_chain_field_paths() {
    static const KeyPathSet paths = field_paths_of(exemplar_chain());
    return paths;
}

// Edits the tree in place and adds to `removed` the path of each entry dropped. An unknown parent
// is reported once, without its children.
void prune_unknown_fields(YamlValue& tree, std::string_view prefix, const KeyPathSet& known, KeyPathSet& removed) {
    if (tree.is_sequence()) {
        for (auto& item : tree.items()) prune_unknown_fields(item, prefix, known, removed);
        return;
    }
    if (!tree.is_mapping()) return;
    std::vector<YamlEntry> kept;
    kept.reserve(tree.entries().size());
    for (auto& entry : tree.entries()) {
        const YamlValue& key = detail::untag(entry.key);
        if (!key.is_string()) {
            removed.insert(join(prefix, "<non-string key>"));
            continue;
        }
        std::string path = join(prefix, key.as_string());
        if (!known.contains(path)) {
            removed.insert(std::move(path));
            continue;
        }
        // A known free-form key keeps its value whole. The entry is moved only after this, since
        // `key` still refers into it.
        if (!is_free_form_key(key.as_string())) prune_unknown_fields(entry.value, path, known, removed);
        kept.push_back(std::move(entry));
    }
    tree.entries() = std::move(kept);
}

}  // namespace morvane::schema
