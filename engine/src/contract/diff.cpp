#include <morvane/engine/contract/diff.hpp>

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace morvane::engine::contract {

namespace {

constexpr std::string_view enum_prefix = "enum: ";

SchemaChange make_change(ChangeRule rule, ChangeKind kind, ChangeTarget target, bool breaking,
                         const std::string& operation, std::optional<std::string> field, std::string detail) {
    return SchemaChange{kind, target, rule, breaking, operation, std::move(field), std::move(detail)};
}

bool is_enum(std::string_view type_name) { return type_name.starts_with(enum_prefix); }

bool subset(const std::set<std::string>& inner, const std::set<std::string>& outer) {
    return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

template <class T, class Key>
std::map<std::string, const T*> index_by(const std::vector<T>& items, Key key) {
    std::map<std::string, const T*> index;
    for (const T& item : items) index[key(item)] = &item;  // the last of a repeated key wins
    return index;
}

std::size_t segments_of(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
}

// A side counts as cut when it says so, or when it holds exactly the per-side bound and says
// nothing: snapshots kept before the marker existed were cut by count at that bound, anywhere.
std::optional<std::size_t> cut_of(const std::optional<std::size_t>& marker, const std::vector<SchemaField>& fields) {
    if (marker) return marker;
    if (fields.size() == max_side_fields) return 0;
    return std::nullopt;
}

std::optional<std::size_t> shallower(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

}  // namespace

std::set<std::string> enum_members(std::string_view type_name) {
    std::set<std::string> members;
    if (!is_enum(type_name)) return members;
    std::string_view rest = type_name.substr(enum_prefix.size());
    constexpr std::string_view blank = " \t\r\n\f\v";
    while (true) {
        std::size_t bar = rest.find('|');
        std::string_view piece = rest.substr(0, bar);
        std::size_t first = piece.find_first_not_of(blank);
        if (first != std::string_view::npos) {
            piece = piece.substr(first, piece.find_last_not_of(blank) - first + 1);
            members.emplace(piece);
        }
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
    }
    return members;
}

void diff_fields(const std::string& operation, ChangeTarget target, const std::vector<SchemaField>& before,
                 const std::vector<SchemaField>& after, std::vector<SchemaChange>& changes,
                 std::optional<std::size_t> cut_at) {
    const bool input = target == ChangeTarget::input;
    const std::string_view label = input ? "input" : "output";
    auto path_of = [](const SchemaField& field) { return field.path; };
    const auto old_fields = index_by(before, path_of);
    const auto new_fields = index_by(after, path_of);
    auto past_cut = [&](const std::string& path) { return cut_at && segments_of(path) > *cut_at; };

    for (const auto& [path, field] : old_fields) {
        if (new_fields.contains(path) || past_cut(path)) continue;
        changes.push_back(make_change(input ? ChangeRule::inputRemoved : ChangeRule::outputRemoved,
                                      ChangeKind::removed, target, true, operation, path,
                                      fmt::format("{}: {} {} was removed", operation, label, path)));
    }

    auto flag_change = [&](const std::string& path, ChangeRule rule, bool breaking, std::string_view now) {
        changes.push_back(make_change(rule, ChangeKind::changed, target, breaking, operation, path,
                                      fmt::format("{}: {} is now {}", operation, path, now)));
    };

    for (const auto& [path, a] : new_fields) {
        auto found = old_fields.find(path);
        if (found == old_fields.end()) {
            if (past_cut(path)) continue;
            const bool required = a->required;
            ChangeRule rule = !input ? ChangeRule::outputAdded
                              : required ? ChangeRule::requiredInputAdded
                                         : ChangeRule::inputAdded;
            changes.push_back(make_change(rule, ChangeKind::added, target, input && required, operation, path,
                                          fmt::format("{}: {}{} {} ({}) was added", operation,
                                                      required ? "required " : "", label, path, a->typeName)));
            continue;
        }
        const SchemaField& b = *found->second;

        if (b.typeName != a->typeName) {
            std::optional<ChangeRule> rule = ChangeRule::typeChanged;
            bool breaking = true;
            if (is_enum(b.typeName) && is_enum(a->typeName)) {
                const auto old_members = enum_members(b.typeName);
                const auto new_members = enum_members(a->typeName);
                // The same members written in another order or spacing are the same type.
                if (old_members == new_members) {
                    rule.reset();
                } else if (subset(new_members, old_members)) {
                    rule = ChangeRule::typeNarrowed;
                } else if (subset(old_members, new_members)) {
                    rule = ChangeRule::typeWidened;
                    breaking = !input;
                }
            }
            if (rule) {
                changes.push_back(make_change(*rule, ChangeKind::changed, target, breaking, operation, path,
                                              fmt::format("{}: {} changed type from {} to {}", operation, path,
                                                          b.typeName, a->typeName)));
            }
        }
        if (b.required != a->required) {
            if (a->required) {
                flag_change(path, input ? ChangeRule::inputBecameRequired : ChangeRule::outputBecameRequired, input,
                            "required");
            } else {
                flag_change(path, input ? ChangeRule::inputBecameOptional : ChangeRule::outputBecameOptional, !input,
                            "optional");
            }
        }
        if (b.nullable != a->nullable) {
            if (a->nullable) {
                flag_change(path, input ? ChangeRule::inputBecameNullable : ChangeRule::outputBecameNullable, !input,
                            "nullable");
            } else {
                flag_change(path, input ? ChangeRule::inputBecameNonNullable : ChangeRule::outputBecameNonNullable,
                            input, "non-null");
            }
        }
        if (a->deprecated && !b.deprecated) {
            flag_change(path, ChangeRule::fieldDeprecated, false, "deprecated");
        }
    }
}

SchemaDiff diff_schemas(const ResolvedSchema& before, const ResolvedSchema& after) {
    auto id_of = [](const SchemaOperation& operation) { return operation.id; };
    const auto old_operations = index_by(before.operations, id_of);
    const auto new_operations = index_by(after.operations, id_of);
    std::vector<SchemaChange> changes;
    std::vector<std::string> warnings;

    for (const auto& [id, operation] : old_operations) {
        if (new_operations.contains(id)) continue;
        changes.push_back(make_change(ChangeRule::operationRemoved, ChangeKind::removed, ChangeTarget::operation, true,
                                      id, std::nullopt, fmt::format("{} was removed", id)));
    }
    for (const auto& [id, a] : new_operations) {
        auto found = old_operations.find(id);
        if (found == old_operations.end()) {
            changes.push_back(make_change(ChangeRule::operationAdded, ChangeKind::added, ChangeTarget::operation,
                                          false, id, std::nullopt, fmt::format("{} was added", id)));
            continue;
        }
        const SchemaOperation& b = *found->second;
        if (b.shape != a->shape) {
            changes.push_back(make_change(ChangeRule::shapeChanged, ChangeKind::changed, ChangeTarget::operation, true,
                                          id, std::nullopt,
                                          fmt::format("{} changed from {} to {}", id, b.shape.value_or("?"),
                                                      a->shape.value_or("?"))));
        }
        if (a->deprecated && !b.deprecated) {
            changes.push_back(make_change(ChangeRule::operationDeprecated, ChangeKind::changed,
                                          ChangeTarget::operation, false, id, std::nullopt,
                                          fmt::format("{} is now deprecated", id)));
        }
        const auto inputs_cut = shallower(cut_of(b.inputsCutAt, b.inputs), cut_of(a->inputsCutAt, a->inputs));
        const auto outputs_cut =
            shallower(cut_of(b.outputsCutAt, b.outputs), cut_of(a->outputsCutAt, a->outputs));
        diff_fields(id, ChangeTarget::input, b.inputs, a->inputs, changes, inputs_cut);
        diff_fields(id, ChangeTarget::output, b.outputs, a->outputs, changes, outputs_cut);
        if (const auto cut = shallower(inputs_cut, outputs_cut)) {
            warnings.push_back(
                *cut == 0 ? fmt::format("{}: a snapshot of it was cut at the field bound, so no field added or removed "
                                        "there is reported.",
                                        id)
                          : fmt::format("{}: a snapshot of it was cut at depth {}, so fields added or removed "
                                        "deeper than that are not reported.",
                                        id, *cut));
        }
    }

    std::stable_sort(changes.begin(), changes.end(), [](const SchemaChange& x, const SchemaChange& y) {
        if (x.operation != y.operation) return x.operation < y.operation;
        return x.field.value_or(std::string()) < y.field.value_or(std::string());
    });
    return SchemaDiff{after.kind, after.source, std::move(changes), std::move(warnings)};
}

}  // namespace morvane::engine::contract
