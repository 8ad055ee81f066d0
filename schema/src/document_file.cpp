/*
 * Settles which version a document tree has, brings older trees up to the current one and words
 * the warnings and errors about it. The load template in the header asks for the version first and
 * then takes one of three ways: a newer tree is pruned and warned about, an older one goes through
 * its kind's migration into migrate_document, and a current one is read as it is. Saving compares
 * the version again and uses the refusal text.
 */
#include "document_file.hpp"

#include <limits>

#include <fmt/ranges.h>

namespace morvane::schema::detail {

std::uint32_t file_version_of(const YamlValue& tree, std::uint32_t current) {
    const YamlValue& root = untag(tree);
    if (!root.is_mapping()) return current;
    const YamlValue* value = root.find("formatVersion");
    if (!value) return current;
    const YamlValue& v = untag(*value);
    if (v.kind() != YamlValue::Kind::Number || v.number_type() != YamlValue::NumberType::PosInt) return current;
    // Checked before the cast: 4294967296 would wrap to 0 and send the tree to migration as
    // version 0.
    if (v.as_pos_int() > std::numeric_limits<std::uint32_t>::max()) return current;
    return static_cast<std::uint32_t>(v.as_pos_int());
}

void set_format_version(YamlValue& tree, std::uint32_t version) {
    if (tree.is_mapping()) tree.set("formatVersion", YamlValue::pos_int(version));
}

Result<void> migrate_document(YamlValue& tree, std::uint32_t from_version, std::string_view noun,
                              std::uint32_t current, std::span<const Upgrade> upgrades, std::string_view no_path) {
    // Without this check a newer tree would skip the loop below and be stamped with an older
    // number.
    if (from_version > current)
        return Error::format("cannot migrate a {} *down* from formatVersion {} to {}", noun, from_version, current);
    if (from_version == 0) return Error(std::string(no_path));
    // Going from 1 to 3 runs upgrades[1], then upgrades[2], so the table needs a function at each
    // index from from_version to current - 1.
    for (std::uint32_t v = from_version; v < current; ++v) upgrades[v](tree);
    // Also reached when from_version is already current and no upgrade ran.
    set_format_version(tree, current);
    return {};
}

std::string newer_version_message(std::string_view noun, std::uint32_t file_version, std::uint32_t current) {
    return fmt::format(
        "This {} was written by a newer Morvane (formatVersion {}; this build understands {}). It was loaded, but "
        "saving it is refused so nothing the newer build wrote is lost.",
        noun, file_version, current);
}

std::string unknown_fields_message(std::string_view noun, const std::vector<std::string>& paths) {
    return fmt::format("This {} was written by a newer Morvane; unknown fields were ignored: {}", noun,
                       fmt::join(paths, ", "));
}

std::string migrated_message(std::string_view noun, std::uint32_t file_version, std::uint32_t current) {
    return fmt::format("This {} was migrated from formatVersion {} to {}; saving it writes the current version.", noun,
                       file_version, current);
}

// Quotes the tree reader's error, since after pruning or migration the text no longer matches the
// tree that failed.
std::string reconcile_failure_message(std::string_view noun, std::uint32_t file_version, std::uint32_t current,
                                      std::string_view reading_error) {
    return fmt::format(
        "this {} declares formatVersion {} (this build understands {}) and could not be loaded even after "
        "reconciling versions: {}",
        noun, file_version, current, reading_error);
}

std::string refusal_message(std::string_view noun, std::uint32_t version, std::uint32_t current) {
    return fmt::format(
        "refusing to save this {}: it declares formatVersion {} but this build of Morvane understands {}. It was "
        "written by a newer Morvane, and fields this build does not model were ignored when it was loaded \u2014 "
        "writing it back would delete them. Update Morvane, or edit this file in the newer build.",
        noun, version, current);
}

}  // namespace morvane::schema::detail
