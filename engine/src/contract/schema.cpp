/*
 * Puts schema fields and operations into byte order, sets how many fields one side of an operation
 * may hold, and turns resolved schemas and their diffs into JSON. The two public sorts share one
 * template and differ in the key and in whether repeats are dropped. The write_json overloads
 * nest: a resolved schema writes its operations and these write their fields, while a diff writes
 * its changes. Absent optionals and empty warning lists get no key at all, so a reader must take a
 * missing key as absent, not as an error.
 */
#include <morvane/engine/contract/schema.hpp>

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace morvane::engine::contract {

namespace {

// Stably by the text `key` gives, keeping only the first of equal texts when `unique`. Positions
// are sorted and each item then moved once, where a merge sort of the items moves each at every
// pass; items already in order are not moved at all.
template <class T, class Key>
std::vector<T> sorted_by(std::vector<T> items, Key key, bool unique) {
    // std::string's operator< compares bytes as unsigned char: byte-wise, prefix first.
    const auto out_of_order = std::adjacent_find(items.begin(), items.end(), [&](const T& a, const T& b) {
        // With `unique`, an equal neighbour counts as out of order too, so a sorted list with
        // repeats still goes through the pass below that drops them.
        return unique ? !(key(a) < key(b)) : key(b) < key(a);
    });
    if (out_of_order == items.end()) return items;
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Only the indexes are moved here, so each comparison still sees whole items. Stability
    // decides which repeat survives: paths b, a, a give the order 1, 2, 0, and item 1 is the one
    // kept.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(items[a]) < key(items[b]); });
    std::vector<T> out;
    out.reserve(items.size());
    for (const std::size_t at : order) {
        // Compares with the last item kept in `out`, because the one before it in `items` has
        // already been moved from.
        if (unique && !out.empty() && key(out.back()) == key(items[at])) continue;
        out.push_back(std::move(items[at]));
    }
    return out;
}

}  // namespace

std::vector<SchemaField> sorted(std::vector<SchemaField> fields) {
    // The spelled-out reference return type matters: without it the lambda would copy a string for
    // each comparison.
    return sorted_by(std::move(fields), [](const SchemaField& field) -> const std::string& { return field.path; }, true);
}

std::vector<SchemaOperation> sorted_operations(std::vector<SchemaOperation> operations) {
    // Operations that share an id all stay, in the order they came.
    return sorted_by(
        std::move(operations), [](const SchemaOperation& operation) -> const std::string& { return operation.id; }, false);
}

std::size_t side_budget(std::size_t operations) {
    // Guards the division below, which would otherwise be by zero.
    if (operations == 0) return max_side_fields;
    // The factor 2 stands for the inputs and the outputs of each operation, so all sides together
    // stay within the document bound. With a bound of 1000 and 3 operations, 1000 / 6 gives 166,
    // and six sides hold at most 996.
    return std::min(max_side_fields, max_document_fields / (2 * operations));
}

bool whole_type_operation(std::string_view id) {
    for (std::string_view word : {type_fields_word, message_word, scalar_word, directive_word, union_word, schema_word}) {
        // The space is required: an id that is only the word, or a longer name starting with the
        // same letters, does not match.
        if (id.starts_with(word) && id.substr(word.size()).starts_with(' ')) return true;
    }
    return false;
}

std::string cut_warning(const SchemaOperation& operation, bool inputs) {
    const std::optional<std::size_t>& cut = inputs ? operation.inputsCutAt : operation.outputsCutAt;
    const std::string_view side = inputs ? "inputs" : "outputs";
    const std::size_t kept = (inputs ? operation.inputs : operation.outputs).size();
    // An absent cut and a cut at depth 0 take the same branch, so `*cut` below is read only when
    // it holds a value.
    if (cut.value_or(0) == 0) {
        return fmt::format("{}: its {} were cut at {} fields, fewer than its first level holds.", operation.id, side,
                           kept);
    }
    return fmt::format("{}: its {} were cut at depth {} ({} fields) to stay within the field bound.",
                       operation.id, side, *cut, kept);
}

schema::Json write_json(const SchemaField& field) {
    schema::Json out = schema::Json::object();
    out["path"] = field.path;
    out["typeName"] = field.typeName;
    if (field.required) out["required"] = true;
    if (field.nullable) out["nullable"] = true;
    if (field.deprecated) out["deprecated"] = true;
    return out;
}

namespace {

schema::Json fields_json(const std::vector<SchemaField>& fields) {
    schema::Json out = schema::Json::array();
    for (const SchemaField& field : fields) out.push_back(write_json(field));
    return out;
}

}  // namespace

schema::Json write_json(const SchemaOperation& operation) {
    schema::Json out = schema::Json::object();
    out["id"] = operation.id;
    if (operation.group) out["group"] = *operation.group;
    if (operation.summary) out["summary"] = *operation.summary;
    if (operation.shape) out["shape"] = *operation.shape;
    if (operation.deprecated) out["deprecated"] = true;
    if (operation.internal) out["internal"] = true;
    // Both sides are written even when empty, as empty arrays, unlike the optional members around
    // them.
    out["inputs"] = fields_json(operation.inputs);
    out["outputs"] = fields_json(operation.outputs);
    // Tests presence and not the number, so a cut at 0 is still written.
    if (operation.inputsCutAt) out["inputsCutAt"] = *operation.inputsCutAt;
    if (operation.outputsCutAt) out["outputsCutAt"] = *operation.outputsCutAt;
    return out;
}

schema::Json write_json(const ResolvedSchema& resolved) {
    schema::Json out = schema::Json::object();
    out["kind"] = schema::to_text(resolved.kind);
    out["source"] = resolved.source;
    schema::Json operations = schema::Json::array();
    for (const SchemaOperation& operation : resolved.operations) operations.push_back(write_json(operation));
    out["operations"] = std::move(operations);
    if (!resolved.warnings.empty()) out["warnings"] = resolved.warnings;
    return out;
}

schema::Json write_json(const SchemaChange& change) {
    schema::Json out = schema::Json::object();
    out["kind"] = schema::to_text(change.kind);
    out["target"] = schema::to_text(change.target);
    out["rule"] = schema::to_text(change.rule);
    // Written for false as well, unlike the flags of fields and operations, which appear only when
    // true.
    out["breaking"] = change.breaking;
    out["operation"] = change.operation;
    if (change.field) out["field"] = *change.field;
    out["detail"] = change.detail;
    return out;
}

schema::Json write_json(const SchemaDiff& diff) {
    schema::Json out = schema::Json::object();
    out["kind"] = schema::to_text(diff.kind);
    out["source"] = diff.source;
    schema::Json changes = schema::Json::array();
    for (const SchemaChange& change : diff.changes) changes.push_back(write_json(change));
    out["changes"] = std::move(changes);
    if (!diff.warnings.empty()) out["warnings"] = diff.warnings;
    return out;
}

}  // namespace morvane::engine::contract
