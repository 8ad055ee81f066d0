#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvane/schema/detail/readers.hpp"
#include "morvane/schema/key_paths.hpp"
#include "morvane/schema/load_warning.hpp"
#include "morvane/schema/record.hpp"

// The version handling shared by collection and chain files.
namespace morvane::schema::detail {

struct DocumentKind {
    std::string_view noun;
    std::uint32_t current;
    const KeyPathSet& (*known_paths)();
    Result<void> (*migrate)(YamlValue&, std::uint32_t);
};

// "formatVersion" of the root mapping, looking through tags; the current version when it is
// missing or not an unsigned 32-bit integer, so that the record reader reports it.
std::uint32_t file_version_of(const YamlValue& tree, std::uint32_t current);

// Sets "formatVersion" of an untagged root mapping; any other root is left alone.
void set_format_version(YamlValue& tree, std::uint32_t version);

std::string newer_version_message(std::string_view noun, std::uint32_t file_version, std::uint32_t current);
std::string unknown_fields_message(std::string_view noun, const std::vector<std::string>& paths);
std::string migrated_message(std::string_view noun, std::uint32_t file_version, std::uint32_t current);
std::string reconcile_failure_message(std::string_view noun, std::uint32_t file_version, std::uint32_t current,
                                      std::string_view reading_error);
std::string refusal_message(std::string_view noun, std::uint32_t version, std::uint32_t current);

// Runs upgrades[v] for each version v from `from_version` up to the current one, then stamps
// the current version. Version 0 has no upgrade and fails with `no_path`.
using Upgrade = void (*)(YamlValue&);
Result<void> migrate_document(YamlValue& tree, std::uint32_t from_version, std::string_view noun,
                              std::uint32_t current, std::span<const Upgrade> upgrades, std::string_view no_path);

template <class T>
Result<std::string> save_document(const T& document, const DocumentKind& kind) {
    if (document.formatVersion > kind.current)
        return Error(refusal_message(kind.noun, document.formatVersion, kind.current));
    return write_yaml_text(document);
}

template <class T>
Result<T> document_of(Result<LoadedDocument<T>> loaded) {
    if (!loaded) return std::move(loaded).error();
    return std::move(loaded->document);
}

template <class T>
Result<LoadedDocument<T>> load_document(std::string_view text, const DocumentKind& kind) {
    const KeyPathSet& known = kind.known_paths();
    auto parsed = parse_yaml_tree(text);
    if (!parsed) return std::move(parsed).error();
    YamlValue& tree = *parsed;

    const std::uint32_t version = file_version_of(tree, kind.current);
    std::vector<LoadWarning> warnings;
    bool reconciled = false;
    if (version > kind.current) {
        KeyPathSet removed;
        prune_unknown_fields(tree, "", known, removed);
        warnings.push_back({LoadWarningKind::NewerVersion, newer_version_message(kind.noun, version, kind.current),
                            version, kind.current, {}});
        if (!removed.empty()) {
            std::vector<std::string> paths(removed.begin(), removed.end());
            warnings.push_back({LoadWarningKind::UnknownFields, unknown_fields_message(kind.noun, paths), version,
                                kind.current, std::move(paths)});
        }
        reconciled = true;
    } else if (version < kind.current) {
        if (auto migrated = kind.migrate(tree, version); !migrated) return migrated.error();
        warnings.push_back({LoadWarningKind::Migrated, migrated_message(kind.noun, version, kind.current), version,
                            kind.current, {}});
        reconciled = true;
    }

    auto document = read_yaml_tree<T>(tree);
    if (document) return LoadedDocument<T>{std::move(*document), std::move(warnings), version};
    if (reconciled)
        return Error(reconcile_failure_message(kind.noun, version, kind.current, document.error().message));
    // The tree reader's messages carry no place; the text reader's do. A text the text reader
    // accepts (it takes any scalar as text) keeps the tree's message.
    auto located = read_yaml_text<T>(text);
    if (!located) return std::move(located).error();
    return std::move(document).error();
}

}  // namespace morvane::schema::detail
