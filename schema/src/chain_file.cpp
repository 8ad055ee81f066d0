/*
 * Gives the shared document code what is particular to chains: the noun for messages, the current
 * version, the known field paths and the migration. Loading an older text calls back into
 * migrate_chain through that descriptor, which walks the upgrade table one version at a time
 * before the tree is read as a Chain. Raising the current version needs a new table entry, or the
 * walk would call a null pointer.
 */
#include "morvane/schema/chain_file.hpp"

#include <array>

#include <fmt/format.h>

#include "document_file.hpp"

namespace morvane::schema {

namespace {

constexpr std::string_view chain_noun = "chain";

// Versions 1 and 2 differ from 3 only in their number.
void chain_upgrade_from_1(YamlValue& tree) { detail::set_format_version(tree, 2); }
void chain_upgrade_from_2(YamlValue& tree) { detail::set_format_version(tree, 3); }

// chain_upgrades[v] takes a tree of version v to version v + 1.
constexpr std::array<detail::Upgrade, current_chain_version> chain_upgrades = {nullptr, &chain_upgrade_from_1,
                                                                             &chain_upgrade_from_2};

const detail::DocumentKind chain_kind{chain_noun, current_chain_version, &known_chain_field_paths, &migrate_chain};

}  // namespace

Result<void> migrate_chain(YamlValue& tree, std::uint32_t from_version) {
    return detail::migrate_document(
        tree, from_version, chain_noun, current_chain_version, chain_upgrades,
        fmt::format("no migration path from chain formatVersion {} (this build understands {})", from_version,
                    current_chain_version));
}

Result<LoadedDocument<Chain>> load_chain(std::string_view text) { return detail::load_document<Chain>(text, chain_kind); }

// Drops the load warnings; a caller that must report a migration or pruned fields needs
// load_chain.
Result<Chain> chain_from_yaml(std::string_view text) { return detail::document_of(load_chain(text)); }

Result<std::string> chain_to_yaml(const Chain& document) { return detail::save_document(document, chain_kind); }

}  // namespace morvane::schema
