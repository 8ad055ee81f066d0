/*
 * Compares two resolved schemas and lists what changed between them, marking each change as
 * breaking or not. diff_schemas pairs operations by id and hands the inputs and outputs of each
 * pair to diff_fields, which pairs fields by path and appends to the one change list they share.
 * The helpers above them judge type labels, where the same change can break an input and be
 * harmless on an output, or the reverse. A snapshot may hold only the upper levels of an
 * operation's fields, so a cut depth goes along with them and silences additions and removals
 * below it. The list is sorted last, by operation and then by field.
 */
#include <morvane/engine/contract/diff.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace morvane::engine::contract {

namespace {

// The trailing space is part of the prefix. alternatives_of also puts it in front of a "one of: "
// list so that enum_members can split that too.
constexpr std::string_view enum_prefix = "enum: ";

// Copies the operation and field into strings of their own, so a change can outlive the schemas it
// was found in. An absent field means the change is to the operation as a whole, while an empty
// one is a present field whose path is empty.
SchemaChange make_change(ChangeRule rule, ChangeKind kind, ChangeTarget target, bool breaking,
                         std::string_view operation, std::optional<std::string_view> field, std::string detail) {
    return SchemaChange{kind, target, rule, breaking, std::string(operation),
                        field ? std::optional<std::string>(*field) : std::nullopt, std::move(detail)};
}

bool is_enum(std::string_view type_name) { return type_name.starts_with(enum_prefix); }

// std::includes needs both ranges sorted, which a std::set gives. Equal sets contain each other,
// so callers rule out equality before they read the answer as narrower or wider.
bool subset(const std::set<std::string>& inner, const std::set<std::string>& outer) {
    return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// Keyed by views of the items' own texts, which outlive the index.
template <class T, class Key>
std::map<std::string_view, const T*> index_by(const std::vector<T>& items, Key key) {
    // Ordered by key, so the loops over an index go through paths or ids in text order.
    std::map<std::string_view, const T*> index;
    for (const T& item : items) index[key(item)] = &item;  // the last of a repeated key wins
    return index;
}

// Counts the dots plus one: "a.b.c" has 3 segments, and the empty path counts as 1, so a cut at 0
// covers it too.
std::size_t segments_of(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
}

// A side counts as cut when it says so, or when it holds exactly the per-side bound and says
// nothing: snapshots kept before the marker existed were cut by count at that bound, anywhere.
std::optional<std::size_t> cut_of(const std::optional<std::size_t>& marker, const std::vector<SchemaField>& fields) {
    // A stated marker wins whatever the number of fields, so the guess by count below applies only
    // to a side without one.
    if (marker) return marker;
    // Zero says that not even the first level is known to be whole, which makes every path lie
    // past the cut.
    if (fields.size() == max_side_fields) return 0;
    return std::nullopt;
}

// No value means no cut, so the other side's depth stands: 3 and nothing give 3, 3 and 2 give 2.
// The two are unpacked before std::min because an empty optional compares less than any number and
// would win.
std::optional<std::size_t> shallower(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

// Drops the last character without looking at it, so callers check for the '!' first.
std::string_view unwrapped(std::string_view type) { return type.substr(0, type.size() - 1); }
// The size is tested first because front and back need a character to read, and list_item takes
// two off the length.
bool is_list(std::string_view type) { return type.size() >= 2 && type.front() == '[' && type.back() == ']'; }
std::string_view list_item(std::string_view type) { return type.substr(1, type.size() - 2); }

// GraphQL's rules for a field's or argument's type written as "[Name!]!": an output may gain
// non-null wrappers, an input may lose them.
bool safe_output_change(std::string_view before, std::string_view after) {
    // Wrappers come off one at a time from the outside in. "[Int]" to "[Int!]!" loses the outer
    // '!', then both brackets, then the inner '!', and ends on "Int" against "Int", so it is safe.
    // The way back stops here at once, because the old type promised non-null and the new one does
    // not.
    if (before.ends_with('!')) return after.ends_with('!') && safe_output_change(unwrapped(before), unwrapped(after));
    if (after.ends_with('!')) return safe_output_change(before, unwrapped(after));
    if (is_list(before)) return is_list(after) && safe_output_change(list_item(before), list_item(after));
    // With the wrappers gone only the same name will do, and a list is not accepted in place of a
    // single value.
    return !is_list(after) && before == after;
}

// The mirror of safe_output_change: "Int!" to "Int" is safe, since callers who always sent a value
// still may, while "Int" to "Int!" refuses the null they could send before.
bool safe_input_change(std::string_view before, std::string_view after) {
    if (before.ends_with('!')) {
        return safe_input_change(unwrapped(before), after.ends_with('!') ? unwrapped(after) : after);
    }
    if (after.ends_with('!')) return false;
    if (is_list(before)) return is_list(after) && safe_input_change(list_item(before), list_item(after));
    return !is_list(after) && before == after;
}

// The opening bracket is part of the test so that a schema whose name merely begins with "string"
// is not taken for one.
bool is_string_label(std::string_view label) { return label == "string" || label.starts_with("string ("); }

// A description's type label with schema names read as what they stand for: a named schema
// is an object whose fields are compared on their own, so a renamed one is no change by itself.
std::string structural(std::string_view label) {
    constexpr std::string_view array_prefix = "array of ";
    // Only the innermost item is reduced: "array of array of Pet" becomes "array of array of
    // object", so the depth of nesting still counts as a difference.
    if (label.starts_with(array_prefix)) return std::string(array_prefix) + structural(label.substr(array_prefix.size()));
    if (is_enum(label) || label.starts_with("one of: ") || is_string_label(label)) return std::string(label);
    // A primitive must be the whole label or be followed by " (", so a schema named "numberPlate"
    // reads as an object. The bracketed part is kept, which leaves "integer (int32)" and "integer
    // (int64)" different.
    for (std::string_view primitive : {"integer", "number", "boolean", "null"}) {
        if (label == primitive || (label.starts_with(primitive) && label.substr(primitive.size()).starts_with(" ("))) {
            return std::string(label);
        }
    }
    return "object";
}

// Both labels with the array wrappers they share taken off: an array's items compare as the
// items themselves do.
std::pair<std::string_view, std::string_view> items_of_shared_arrays(std::string_view before, std::string_view after) {
    // For "array of string" and "array of enum: a | b" this leaves "string" and "enum: a | b",
    // which the caller can then judge as a narrowing. A wrapper that only one side has stays on,
    // so an array against a single item remains a difference.
    constexpr std::string_view array_prefix = "array of ";
    while (before.starts_with(array_prefix) && after.starts_with(array_prefix)) {
        before.remove_prefix(array_prefix.size());
        after.remove_prefix(array_prefix.size());
    }
    return {before, after};
}

// The kinds of value a label allows: each alternative of "one of: a | b", else the label itself.
std::set<std::string> alternatives_of(std::string_view label) {
    constexpr std::string_view one_of = "one of: ";
    // A plain label becomes a set of one, so that a single kind can be compared with a list of
    // them by subset alone.
    if (!label.starts_with(one_of)) return {structural(label)};
    std::set<std::string> kinds;
    // Swapping the prefix lets enum_members do the splitting. It returns strings of its own, so
    // the label built here need not outlive the call.
    for (const std::string& member : enum_members(std::string(enum_prefix) + std::string(label.substr(one_of.size())))) {
        // "one of: string | Pet" gives {"object", "string"}. Two named schemas fall together into
        // one "object", so swapping one for another is no change of kind.
        kinds.insert(structural(member));
    }
    return kinds;
}

// Whether a field of `path` sits under one that `after` added, on this side or the other.
bool under_added(std::string_view path, const std::map<std::string_view, const SchemaField*>& before,
                 const std::map<std::string_view, const SchemaField*>& after,
                 const std::set<std::string>& added_parents) {
    // Goes from the nearest parent upwards: "a.b.c" is checked as "a.b" and then "a". The test for
    // a dot above 0 keeps dot - 1 from wrapping around when a path starts with a dot.
    for (std::size_t dot = path.rfind('.'); dot != std::string_view::npos && dot > 0; dot = path.rfind('.', dot - 1)) {
        const std::string_view parent = path.substr(0, dot);
        if (after.contains(parent) && !before.contains(parent)) return true;
        // The caller's set holds parents that are not in these indexes, such as the output field a
        // GraphQL argument hangs from.
        if (!added_parents.empty() && added_parents.contains(std::string(parent))) return true;
    }
    return false;
}

// Returns copies of the paths that only the new side has. diff_schemas passes the output ones to
// the input comparison of a GraphQL operation.
std::set<std::string> added_paths(const std::vector<SchemaField>& before, const std::vector<SchemaField>& after) {
    std::set<std::string> old_paths;
    for (const SchemaField& field : before) old_paths.insert(field.path);
    std::set<std::string> added;
    for (const SchemaField& field : after) {
        if (!old_paths.contains(field.path)) added.insert(field.path);
    }
    return added;
}

}  // namespace

// Splits the label at '|', trims each piece and collects them in a set, so order, spacing and
// repeats are lost: "enum: b | a|b" gives {"a", "b"}. A label without the enum prefix gives an
// empty set.
std::set<std::string> enum_members(std::string_view type_name) {
    std::set<std::string> members;
    if (!is_enum(type_name)) return members;
    std::string_view rest = type_name.substr(enum_prefix.size());
    constexpr std::string_view blank = " \t\r\n\f\v";
    while (true) {
        std::size_t bar = rest.find('|');
        std::string_view piece = rest.substr(0, bar);
        std::size_t first = piece.find_first_not_of(blank);
        // A piece of nothing but blanks, as between two bars or after a last one, adds no member.
        if (first != std::string_view::npos) {
            piece = piece.substr(first, piece.find_last_not_of(blank) - first + 1);
            members.emplace(piece);
        }
        // Has to come before the step past the bar: npos + 1 wraps to 0, and the loop would read
        // the same piece forever.
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
    }
    return members;
}

// Reports removals first, then additions and changes in one pass over the new fields, all appended
// to what the caller already gathered. Fields present on both sides are compared even below the
// cut, since the cut can explain a missing field but not a different one.
void diff_fields(const std::string& operation, ChangeTarget target, const std::vector<SchemaField>& before,
                 const std::vector<SchemaField>& after, std::vector<SchemaChange>& changes,
                 std::optional<std::size_t> cut_at, SchemaKind kind, const std::set<std::string>& added_parents) {
    const bool input = target == ChangeTarget::input;
    const std::string_view label = input ? "input" : "output";
    auto path_of = [](const SchemaField& field) -> const std::string& { return field.path; };
    const auto old_fields = index_by(before, path_of);
    const auto new_fields = index_by(after, path_of);
    // With a cut at 2, "a.b" is still reported when it comes or goes and "a.b.c" is not. With a
    // cut at 0 no path is.
    auto past_cut = [&](std::string_view path) { return cut_at && segments_of(path) > *cut_at; };

    for (const auto& [path, field] : old_fields) {
        if (new_fields.contains(path) || past_cut(path)) continue;
        // A removal counts as breaking on either side: callers may still send the input, or still
        // read the output.
        changes.push_back(make_change(input ? ChangeRule::inputRemoved : ChangeRule::outputRemoved,
                                      ChangeKind::removed, target, true, operation, path,
                                      fmt::format("{}: {} {} was removed", operation, label, path)));
    }

    // The empty path is an operation's result itself.
    auto shown = [](std::string_view path) { return path.empty() ? std::string_view("its result") : path; };
    auto flag_change = [&](std::string_view path, ChangeRule rule, bool breaking, std::string_view now) {
        changes.push_back(make_change(rule, ChangeKind::changed, target, breaking, operation, path,
                                      fmt::format("{}: {} is now {}", operation, shown(path), now)));
    };

    for (const auto& [path, a] : new_fields) {
        auto found = old_fields.find(path);
        if (found == old_fields.end()) {
            if (past_cut(path)) continue;
            // A required field inside an added field is new with its parent, which says the breaking.
            const bool required = a->required;
            // If "filter" and its required "filter.id" are both new, no existing caller sends
            // "filter", so "filter.id" alone breaks nobody. It is still listed as a required
            // input, only without the breaking mark.
            const bool breaking = input && required && !under_added(path, old_fields, new_fields, added_parents);
            ChangeRule rule = !input ? ChangeRule::outputAdded
                              : required ? ChangeRule::requiredInputAdded
                                         : ChangeRule::inputAdded;
            changes.push_back(make_change(rule, ChangeKind::added, target, breaking, operation, path,
                                          fmt::format("{}: {}{} {} ({}) was added", operation,
                                                      required ? "required " : "", label, path, a->typeName)));
            continue;
        }
        const SchemaField& b = *found->second;

        const bool graphql = kind == SchemaKind::graphql;
        // GraphQL and gRPC names are compared as written. Other kinds compare the reduced labels,
        // so a field that goes from schema "Pet" to "Animal" is no difference here.
        const bool differs = graphql || kind == SchemaKind::grpc ? b.typeName != a->typeName
                                                                : structural(b.typeName) != structural(a->typeName);
        if (differs) {
            const auto [old_items, new_items] = items_of_shared_arrays(b.typeName, a->typeName);
            // Starts from the worst case, an unrelated type that breaks both sides. The branches
            // below only replace it where they can show that one type contains the other.
            std::optional<ChangeRule> rule = ChangeRule::typeChanged;
            bool breaking = true;
            if (graphql && (input ? safe_input_change(b.typeName, a->typeName)
                                  : safe_output_change(b.typeName, a->typeName))) {
                // An input that lost a non-null wrapper accepts more than before, and an output
                // that gained one returns less, and neither upsets existing callers.
                rule = input ? ChangeRule::typeWidened : ChangeRule::typeNarrowed;
                breaking = false;
            } else if (is_string_label(old_items) && is_enum(new_items)) {
                // Fewer strings are possible now. That breaks callers who send one outside the
                // list, but those who read the value see nothing new.
                rule = ChangeRule::typeNarrowed;
                breaking = input;
            } else if (is_enum(old_items) && is_string_label(new_items)) {
                // The opposite case: whatever was sent before is still accepted, but readers may
                // meet a value they do not know.
                rule = ChangeRule::typeWidened;
                breaking = !input;
            } else if (is_enum(old_items) && is_enum(new_items)) {
                const auto old_members = enum_members(old_items);
                const auto new_members = enum_members(new_items);
                // The same members written in another order or spacing are the same type.
                if (old_members == new_members) {
                    // An empty rule stops the report below, though the labels differ as text.
                    rule.reset();
                } else if (subset(new_members, old_members)) {
                    // Going from {a, b, c} to {a, b} lands here and breaks inputs only. Sets that
                    // merely overlap, such as {a, b} and {b, c}, match neither subset test and
                    // stay a breaking change of type.
                    rule = ChangeRule::typeNarrowed;
                    breaking = input;
                } else if (subset(old_members, new_members)) {
                    rule = ChangeRule::typeWidened;
                    breaking = !input;
                }
            } else if (const auto old_kinds = alternatives_of(old_items), new_kinds = alternatives_of(new_items);
                       old_kinds != new_kinds && subset(old_kinds, new_kinds)) {
                // "string" to "one of: string | integer" lands here, as {"string"} lies within
                // {"integer", "string"}: senders are fine, readers may now get an integer.
                rule = ChangeRule::typeWidened;
                // The two sets declared in the condition above are still in scope in this branch,
                // so it has to stay chained to that one.
                breaking = !input;
            } else if (old_kinds != new_kinds && subset(new_kinds, old_kinds)) {
                rule = ChangeRule::typeNarrowed;
                breaking = input;
            }
            if (rule) {
                // The text shows the full labels, with the array wrappers that were taken off for
                // the comparison.
                changes.push_back(make_change(*rule, ChangeKind::changed, target, breaking, operation, path,
                                              fmt::format("{}: {} changed type from {} to {}", operation,
                                                          shown(path), b.typeName, a->typeName)));
            }
        }
        // The flags are checked apart from the type and from each other, so one field can yield
        // several changes. A newly required input breaks callers who leave it out, and a newly
        // optional output breaks readers who count on it.
        if (b.required != a->required) {
            if (a->required) {
                flag_change(path, input ? ChangeRule::inputBecameRequired : ChangeRule::outputBecameRequired, input,
                            "required");
            } else {
                flag_change(path, input ? ChangeRule::inputBecameOptional : ChangeRule::outputBecameOptional, !input,
                            "optional");
            }
        }
        // Null follows the same pattern: an output that may now be null breaks readers, and an
        // input that no longer takes null breaks senders.
        if (b.nullable != a->nullable) {
            if (a->nullable) {
                flag_change(path, input ? ChangeRule::inputBecameNullable : ChangeRule::outputBecameNullable, !input,
                            "nullable");
            } else {
                flag_change(path, input ? ChangeRule::inputBecameNonNullable : ChangeRule::outputBecameNonNullable,
                            input, "non-null");
            }
        }
        // Only the step into deprecation is reported, and it does not break anything. Lifting it
        // yields no change.
        if (a->deprecated && !b.deprecated) {
            flag_change(path, ChangeRule::fieldDeprecated, false, "deprecated");
        }
    }
}

// Lists removed operations first, then goes through the new ones to report additions and compare
// the pairs. Operations are matched by id alone, so one whose id changed shows up as a removal and
// an addition.
SchemaDiff diff_schemas(const ResolvedSchema& before, const ResolvedSchema& after) {
    auto id_of = [](const SchemaOperation& operation) -> const std::string& { return operation.id; };
    const auto old_operations = index_by(before.operations, id_of);
    const auto new_operations = index_by(after.operations, id_of);
    std::vector<SchemaChange> changes;
    std::vector<std::string> warnings;
    // A snapshot kept before whole types were operations has none: the types of the other side
    // are then not compared, rather than every one reported as added or removed.
    auto holds_types = [](const ResolvedSchema& schema) {
        return std::ranges::any_of(schema.operations,
                                   [](const SchemaOperation& operation) { return whole_type_operation(operation.id); });
    };
    // The kind is taken from the new schema, for this and for the comparisons below.
    const bool typed = after.kind == SchemaKind::graphql || after.kind == SchemaKind::grpc;
    const bool types_compared = typed && holds_types(before) && holds_types(after);
    // A named schema of a description comes and goes with the names its references use.
    auto skipped = [&](std::string_view id) {
        return whole_type_operation(id) && ((typed && !types_compared) || after.kind == SchemaKind::openapi);
    };

    for (const auto& [id, operation] : old_operations) {
        if (new_operations.contains(id) || skipped(id)) continue;
        changes.push_back(make_change(ChangeRule::operationRemoved, ChangeKind::removed, ChangeTarget::operation, true,
                                      id, std::nullopt, fmt::format("{} was removed", id)));
    }
    for (const auto& [id, a] : new_operations) {
        auto found = old_operations.find(id);
        // A description's named schema that both snapshots hold goes on to be compared. One that
        // only the new snapshot has is passed over without being reported as added.
        if (skipped(id) && (found == old_operations.end() || typed)) continue;
        if (found == old_operations.end()) {
            changes.push_back(make_change(ChangeRule::operationAdded, ChangeKind::added, ChangeTarget::operation,
                                          false, id, std::nullopt, fmt::format("{} was added", id)));
            continue;
        }
        const SchemaOperation& b = *found->second;
        // A shape known on one side only also counts as changed, and the missing one is printed as
        // "?".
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
        // The shallower cut of the two snapshots applies to both, since a field below it may be
        // missing from one side just because that side was cut. Before cut at 3 and after not cut
        // gives 3.
        auto inputs_cut = shallower(cut_of(b.inputsCutAt, b.inputs), cut_of(a->inputsCutAt, a->inputs));
        const auto outputs_cut =
            shallower(cut_of(b.outputsCutAt, b.outputs), cut_of(a->outputsCutAt, a->outputs));
        // A GraphQL field's arguments are inputs one segment below its output path: where either
        // side's outputs were cut, the arguments of the fields below are absent there too.
        if (after.kind == SchemaKind::graphql && outputs_cut) inputs_cut = shallower(inputs_cut, *outputs_cut + 1);
        // Most operations of two snapshots are alike, and equal fields hold no change: they are
        // not indexed at all, which was most of a large schema's diff.
        if (b.inputs != a->inputs) {
            // When the output "user.posts" is new, its required argument "user.posts.first" cannot
            // break an existing query. The added output paths are what lets diff_fields see that,
            // as the parent is not among the inputs.
            diff_fields(a->id, ChangeTarget::input, b.inputs, a->inputs, changes, inputs_cut, after.kind,
                        after.kind == SchemaKind::graphql ? added_paths(b.outputs, a->outputs) : std::set<std::string>{});
        }
        if (b.outputs != a->outputs) {
            // No added parents are passed, because they only matter for required inputs.
            diff_fields(a->id, ChangeTarget::output, b.outputs, a->outputs, changes, outputs_cut, after.kind);
        }
        // Below a cut every type is still compared whole, under its own operation, so nothing
        // goes unreported.
        if (const auto cut = shallower(inputs_cut, outputs_cut); cut && !types_compared) {
            warnings.push_back(
                *cut == 0 ? fmt::format("{}: a snapshot of it was cut at the field bound, so no field added or removed "
                                        "there is reported.",
                                        id)
                          : fmt::format("{}: a snapshot of it was cut at depth {}, so fields added or removed "
                                        "deeper than that are not reported.",
                                        id, *cut));
        }
    }

    // A change without a field sorts as the empty path, ahead of the operation's named fields. The
    // sort must be stable so that several changes to one field keep the order they were found in:
    // input before output, and type before required, nullable and deprecated.
    std::stable_sort(changes.begin(), changes.end(), [](const SchemaChange& x, const SchemaChange& y) {
        if (x.operation != y.operation) return x.operation < y.operation;
        return x.field.value_or(std::string()) < y.field.value_or(std::string());
    });
    return SchemaDiff{after.kind, after.source, std::move(changes), std::move(warnings)};
}

}  // namespace morvane::engine::contract
