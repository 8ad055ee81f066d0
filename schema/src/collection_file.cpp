/*
 * Reads, migrates and writes collection texts by handing the shared document code a descriptor of
 * this kind of document. The descriptor points back to migrate_collection, so loading an older
 * text upgrades its tree before the record reader sees it. The upgrade table is indexed by the
 * version being left, which is why its first entry is null: version 0 is refused before the table
 * is used.
 */
#include "morvane/schema/collection_file.hpp"

#include <array>

#include <fmt/format.h>

#include "document_file.hpp"

namespace morvane::schema {

namespace {

constexpr std::string_view collection_noun = "collection";

// Version 1 documents differ from version 2 only in their number.
void collection_upgrade_from_1(YamlValue& tree) { detail::set_format_version(tree, 2); }

// collection_upgrades[v] takes a tree of version v to version v + 1.
constexpr std::array<detail::Upgrade, current_collection_version> collection_upgrades = {nullptr,
                                                                                       &collection_upgrade_from_1};

const detail::DocumentKind collection_kind{collection_noun, current_collection_version, &known_collection_field_paths,
                                           &migrate_collection};

}  // namespace

// The message is formatted on every call but used only when from_version is 0.
Result<void> migrate_collection(YamlValue& tree, std::uint32_t from_version) {
    return detail::migrate_document(
        tree, from_version, collection_noun, current_collection_version, collection_upgrades,
        fmt::format("no migration path from collection formatVersion {} (this build understands {}); the file may "
                    "predate the released format",
                    from_version, current_collection_version));
}

Result<LoadedDocument<Collection>> load_collection(std::string_view text) {
    return detail::load_document<Collection>(text, collection_kind);
}

Result<Collection> from_yaml(std::string_view text) { return detail::document_of(load_collection(text)); }

// Refuses a document whose formatVersion is above the current one: loading prunes the unknown
// fields of such a file, so writing it back would lose them.
Result<std::string> to_yaml(const Collection& document) { return detail::save_document(document, collection_kind); }

}  // namespace morvane::schema
