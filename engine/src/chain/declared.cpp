/*
 * Checks a JSON reply against the fields a spec declares for its status. schema_reason picks the
 * declared response, parses the body and passes both to validate_declared, which walks fields and
 * values together and appends a sentence to one shared list for each mismatch. The walk does not
 * stop at the first problem, and the list is cut down only when the final message is written.
 * Types are compared by broad kind, not by format or value.
 */
#include "morvane/engine/chain/declared.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvane/engine/chain/assertions.hpp"
#include "morvane/engine/chain/predicates.hpp"
#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/path/select.hpp"
#include "morvane/schema/json_text.hpp"

namespace morvane::engine::chain {

namespace {

using schema::Json;

// Unchecked marks a declaration that names no kind to test; such a field may hold a value of any
// type, and its children are not looked at.
enum class Kind { Null, Boolean, Number, String, Array, Object, Unchecked };

Kind declared_kind(const std::string& schema_type) {
    std::string type(path::trim_unicode(std::string_view(schema_type)));
    for (char& c : type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only the start of the text counts, so `array<string>` is an array and `integer (int64)` a
    // number. Integer and number share one kind, so 1.5 passes as an integer.
    if (type.starts_with("array")) return Kind::Array;
    if (type.starts_with("object")) return Kind::Object;
    if (type.starts_with("enum")) return Kind::Unchecked;
    if (type.starts_with("string")) return Kind::String;
    if (type.starts_with("integer") || type.starts_with("number")) return Kind::Number;
    if (type.starts_with("boolean")) return Kind::Boolean;
    return Kind::Unchecked;
}

// A `kind` on the field wins over its `schemaType`. An empty `kind` turns the type check off,
// whereas an absent one falls back to the type text.
Kind declared_kind(const schema::DeclaredField& field) {
    if (!field.kind) return declared_kind(field.schemaType);
    if (field.kind->empty()) return Kind::Unchecked;
    return declared_kind(*field.kind);
}

Kind kind_of(const Json& value) {
    if (value.is_null()) return Kind::Null;
    if (value.is_boolean()) return Kind::Boolean;
    if (value.is_number()) return Kind::Number;
    if (value.is_string()) return Kind::String;
    if (value.is_array()) return Kind::Array;
    // What is left is taken for an object, so a discarded value must not get here; schema_reason
    // turns it away first.
    return Kind::Object;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Unchecked: break;
    }
    return "unknown";
}

// The fields as a response must carry them: a writeOnly field is sent only in requests.
std::vector<schema::DeclaredField> asked_of_response(const std::vector<schema::DeclaredField>& fields) {
    std::vector<schema::DeclaredField> asked = fields;
    for (schema::DeclaredField& field : asked) {
        if (field.writeOnly) field.required = false;
        field.children = asked_of_response(field.children);
    }
    return asked;
}

}  // namespace

void validate_declared(const std::vector<schema::DeclaredField>& fields, const Json& value, const std::string& prefix,
                       std::size_t depth, std::vector<std::string>& problems,
                       const std::vector<schema::RequiredChoice>& choices) {
    // A value that is not an object has no fields to look up and adds no problem, and at the depth
    // limit the walk ends silently.
    if (depth >= max_declared_depth || !value.is_object()) return;
    const std::string where = prefix.empty() ? std::string("the body") : quoted_form(prefix);
    auto set_text = [](const std::vector<std::string>& names) {
        std::vector<std::string> quoted;
        for (const std::string& name : names) quoted.push_back(quoted_form(name));
        return fmt::format("{}", fmt::join(quoted, " and "));
    };
    // A group lists alternative sets of required names. With alternatives {a} and {b, c}, a value
    // with a and b meets one set and passes; one with a, b and c meets both, which fails only if
    // the group is exclusive. A value with b alone meets none and always fails.
    for (const auto& group : choices) {
        std::vector<std::string> met;
        for (const auto& names : group.alternatives) {
            // Presence is enough here: a name whose value is null still counts.
            if (std::all_of(names.begin(), names.end(), [&](const std::string& name) { return value.contains(name); }))
                met.push_back(set_text(names));
        }
        if (met.size() == 1 || (!met.empty() && !group.exclusive)) continue;
        if (met.empty()) {
            std::vector<std::string> sets;
            for (const auto& names : group.alternatives) sets.push_back(set_text(names));
            problems.push_back(fmt::format("{} has none of the field sets its alternatives require: {}", where,
                                           fmt::join(sets, ", or ")));
        } else {
            problems.push_back(fmt::format(
                "{} has more than one of the field sets its oneOf alternatives require, where only one may match: {}",
                where, fmt::join(met, "; ")));
        }
    }
    if (fields.empty()) return;
    for (const schema::DeclaredField& field : fields) {
        // Builds the path shown in messages, such as `user.name`, or `items[].id` below a list.
        const std::string field_path = prefix.empty() ? field.name : prefix + "." + field.name;
        const auto found = value.find(field.name);
        if (found == value.end()) {
            if (field.required) {
                problems.push_back(fmt::format("missing required field {} ({})", quoted_form(field_path), field.schemaType));
            }
            continue;
        }
        // Null is accepted for any declared type, also where the field is required.
        if (found->is_null()) continue;
        const Kind declared = declared_kind(field);
        if (declared == Kind::Unchecked) continue;
        const Kind actual = kind_of(*found);
        if (actual != declared) {
            problems.push_back(fmt::format("{} is {} in the spec, got {}", quoted_form(field_path), field.schemaType,
                                           kind_name(actual)));
            // Below a value of the wrong kind the declared children mean nothing, so they are not
            // reported as well.
            continue;
        }
        if (field.children.empty() && field.choices.empty()) continue;
        // Only the first element stands for the list: with 100 items, a mismatch in the second
        // goes unreported. An empty list passes.
        if (declared == Kind::Array) {
            if (!found->empty())
                validate_declared(field.children, found->front(), field_path + "[]", depth + 1, problems, field.choices);
        } else if (declared == Kind::Object) {
            validate_declared(field.children, *found, field_path, depth + 1, problems, field.choices);
        }
    }
}

std::optional<std::string> schema_reason(const schema::Assertion& assertion, const std::string& expected,
                                         const AssertionScope& scope) {
    if (assertion.source != schema::AssertSource::Body) {
        return fmt::format("the schema operator validates the response body — change the source from `{}` to `body`",
                           schema::to_text(assertion.source));
    }
    if (!scope.response) return std::string("no response in scope to validate against the spec");
    if (scope.declared.empty()) {
        return std::string(
            "no declared response schema in scope — bind this request to an API provider's OpenAPI spec (the schema "
            "operator reads that endpoint's declared response)");
    }
    std::string key(path::trim_unicode(std::string_view(expected)));
    // Without an expected text the response's own status is the key: a 404 looks for "404". An
    // exact match wins, and "default" is tried only when there is none.
    if (key.empty()) key = std::to_string(scope.response->status);
    const schema::DeclaredResponse* chosen = nullptr;
    for (const auto& declared : scope.declared) {
        if (declared.status == key) {
            chosen = &declared;
            break;
        }
    }
    if (!chosen) {
        for (const auto& declared : scope.declared) {
            if (declared.status == "default") {
                chosen = &declared;
                break;
            }
        }
    }
    if (!chosen) {
        std::vector<std::string_view> statuses;
        for (const auto& declared : scope.declared) statuses.push_back(declared.status);
        return fmt::format("the spec declares no response for status {} (it declares {})", key, fmt::join(statuses, ", "));
    }
    // With no declared fields there is nothing to check, so the assertion passes before the body
    // is even parsed.
    if (chosen->fields.empty()) return std::nullopt;
    const std::string& body_text = scope.response->body;
    Json body = path::nests_deeper_than(body_text, path::max_json_nesting) ? Json(Json::value_t::discarded)
                                                                             : schema::parse_json_or_discarded(body_text);
    if (body.is_discarded()) {
        return fmt::format("body is not JSON, but the spec declares {} field(s) for status {}", chosen->fields.size(),
                           chosen->status);
    }
    std::string prefix;
    // A list at the top is judged by its first element, as nested lists are, and an empty one
    // passes. The element is copied out because it lives inside the `body` being replaced.
    if (body.is_array()) {
        if (body.empty()) return std::nullopt;
        body = Json(body.front());
        prefix = "[]";
    }
    std::vector<std::string> problems;
    validate_declared(asked_of_response(chosen->fields), body, prefix, 0, problems);
    if (problems.empty()) return std::nullopt;
    // At most five problems are written out: seven give "7 problem(s)", the first five and "+2
    // more".
    const std::size_t shown = std::min<std::size_t>(problems.size(), 5);
    std::string reason = fmt::format("{} problem(s) against the declared {} schema: {}", problems.size(), chosen->status,
                                     fmt::join(problems.begin(), problems.begin() + shown, "; "));
    if (problems.size() > 5) reason += fmt::format("; +{} more", problems.size() - 5);
    return reason;
}

}  // namespace morvane::engine::chain
