#pragma once

#include <set>
#include <string>
#include <string_view>

#include "morvane/schema/record.hpp"
#include "morvane/schema/yaml.hpp"

// Which keys of a document this build models, as dotted paths from the root ("requests.body.kind":
// list entries add nothing to a path). Used to strip what a newer build wrote before reading.
namespace morvane::schema {

using KeyPathSet = std::set<std::string>;  // ordered by bytes

// Keys under these names hold user data: the key itself is known, nothing below it is walked.
bool is_free_form_key(std::string_view key);

// Adds the path of every text key in the tree, each behind `prefix` (empty at the root).
void collect_field_paths(const YamlValue& tree, std::string_view prefix, KeyPathSet& paths);

// The paths of a document as its record writer emits it.
template <class T>
KeyPathSet field_paths_of(const T& document) {
    KeyPathSet paths;
    collect_field_paths(write_yaml_tree(document), "", paths);
    return paths;
}

// Built once per process from the exemplar documents, then only read.
const KeyPathSet& known_collection_field_paths();
const KeyPathSet& known_chain_field_paths();

// Removes every mapping entry whose path is not known, recording the removed paths; a
// removed entry is recorded by its own path only. A key that is not text is always removed.
void prune_unknown_fields(YamlValue& tree, std::string_view prefix, const KeyPathSet& known, KeyPathSet& removed);

}  // namespace morvane::schema
