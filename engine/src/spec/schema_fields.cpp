#include "morvane/engine/spec/schema_fields.hpp"

#include <algorithm>

#include <morvane/engine/text.hpp>

#include "spec/json_access.hpp"

namespace morvane::engine::spec {

using schema::Json;
using namespace detail;

namespace detail {

namespace {

// JSON Pointer unescaping: "~1" first, so that "~01" stays "~1".
std::string unescape_segment(std::string_view segment) {
    std::string text(segment);
    replace_all(text, "~1", "/");
    replace_all(text, "~0", "~");
    return text;
}

}  // namespace

const Json* find_ref(const Json& document, std::string_view reference) {
    if (reference.size() < 2 || reference.substr(0, 2) != "#/") return nullptr;
    const std::string_view rest = reference.substr(2);
    const Json* current = &document;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rest.find('/', start);
        const std::string_view segment =
            slash == std::string_view::npos ? rest.substr(start) : rest.substr(start, slash - start);
        current = member(*current, unescape_segment(segment));
        if (!current) return nullptr;
        if (slash == std::string_view::npos) return current;
        start = slash + 1;
    }
}

}  // namespace detail

namespace {

bool is_visited(const Visited& visited, std::string_view reference) {
    return std::find(visited.refs.begin(), visited.refs.end(), reference) != visited.refs.end();
}

// Takes one node from the walk's allowance; false once it is spent.
bool take_node(Visited& visited) {
    if (visited.nodes_left == 0) {
        visited.cut = true;
        return false;
    }
    --visited.nodes_left;
    return true;
}

FieldDoc cut_field() {
    FieldDoc marker;
    marker.name = std::string(cut_marker);
    marker.schemaType = std::string(cut_marker_type);
    return marker;
}

// The first element of a non-empty oneOf, else of a non-empty anyOf.
const Json* first_alternative(const Json& schema) {
    for (const char* key : {"oneOf", "anyOf"}) {
        const Json* list = list_member(schema, key);
        if (list && !list->empty()) return &list->front();
    }
    return nullptr;
}

// The non-empty oneOf, else the non-empty anyOf.
const Json* alternatives_of(const Json& schema) {
    for (const char* key : {"oneOf", "anyOf"}) {
        const Json* list = list_member(schema, key);
        if (list && !list->empty()) return list;
    }
    return nullptr;
}

// The fields of every alternative, the first of a name kept: a field is required when every
// alternative requires it, and of one kind when all that have it agree.
std::vector<FieldDoc> merged_alternatives(const Json& document, const Json& alternatives, unsigned level,
                                          Visited& visited) {
    std::vector<FieldDoc> merged;
    std::vector<std::size_t> seen_in;
    std::size_t counted = 0;
    for (const Json& alternative : alternatives) {
        if (auto type = text_member(alternative, "type"); type && *type == "null") continue;  // nullable, no fields
        ++counted;
        auto fields = fields_from_schema(document, alternative, level, visited);
        for (auto& field : fields) {
            auto known = std::find_if(merged.begin(), merged.end(), [&](const FieldDoc& f) { return f.name == field.name; });
            if (known == merged.end()) {
                merged.push_back(std::move(field));
                seen_in.push_back(1);
                continue;
            }
            const auto index = static_cast<std::size_t>(known - merged.begin());
            ++seen_in[index];
            known->required = known->required && field.required;
            known->nullable = known->nullable || field.nullable;
            if (known->kind != field.kind) known->kind = "";
        }
    }
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (seen_in[i] < counted) merged[i].required = false;
    }
    return merged;
}

bool has_null_type(const Json& list) {
    return std::any_of(list.begin(), list.end(), [](const Json& item) {
        auto type = text_member(item, "type");
        return type && *type == "null";
    });
}

// The non-null types of a type list, as OpenAPI 3.1 writes a nullable type: ["object", "null"].
std::vector<std::string_view> listed_types(const Json& schema) {
    std::vector<std::string_view> types;
    const Json* list = list_member(schema, "type");
    if (!list) return types;
    for (const Json& type : *list) {
        if (type.is_string() && type.get_ref<const std::string&>() != "null") types.emplace_back(type.get_ref<const std::string&>());
    }
    return types;
}

// The schema's type: its text, else the first non-null type of its list.
std::optional<std::string_view> type_of(const Json& schema) {
    if (auto type = text_member(schema, "type")) return type;
    auto types = listed_types(schema);
    if (!types.empty()) return types.front();
    return std::nullopt;
}

std::string_view kind_of_value(const Json& value) {
    if (value.is_string()) return "string";
    if (value.is_number()) return "number";
    if (value.is_boolean()) return "boolean";
    if (value.is_array()) return "array";
    if (value.is_object()) return "object";
    return "";
}

std::string_view kind_of_type(std::string_view type) {
    if (type == "integer" || type == "number") return "number";
    for (std::string_view kind : {"string", "boolean", "array", "object"}) {
        if (type == kind) return kind;
    }
    return "";
}

// Steps one kind walk may take: combinators branch, and a hostile document could nest them.
constexpr std::size_t max_kind_steps = 256;

// The one kind shared by every element that has a kind; "" when they differ or one can be anything.
template <class KindOf>
std::string common_kind(const Json& list, KindOf kind_of) {
    std::string common;
    bool any = false;
    for (const Json& element : list) {
        const std::optional<std::string> kind = kind_of(element);
        if (!kind) continue;  // null allows no other kind
        if (kind->empty() || (any && *kind != common)) return "";
        common = *kind;
        any = true;
    }
    return common;
}

std::string value_kind(const Json& document, const Json& schema, std::size_t& steps) {
    if (steps == 0) return "";
    --steps;
    if (auto reference = text_member(schema, "$ref")) {
        const Json* target = find_ref(document, *reference);
        return target ? value_kind(document, *target, steps) : "";
    }
    const Json* constant = member(schema, "const");
    const Json single = constant ? Json::array({*constant}) : Json();
    if (const Json* values = constant ? &single : list_member(schema, "enum")) {
        return common_kind(*values, [](const Json& value) -> std::optional<std::string> {
            if (value.is_null()) return std::nullopt;
            return std::string(kind_of_value(value));
        });
    }
    if (const Json* all = list_member(schema, "allOf")) {
        for (const Json& part : *all) {
            if (std::string kind = value_kind(document, part, steps); !kind.empty()) return kind;
        }
    }
    for (const char* key : {"oneOf", "anyOf"}) {
        const Json* list = list_member(schema, key);
        if (!list || list->empty()) continue;
        return common_kind(*list, [&](const Json& alternative) -> std::optional<std::string> {
            auto type = text_member(alternative, "type");
            if (type && *type == "null") return std::nullopt;
            return value_kind(document, alternative, steps);
        });
    }
    if (auto type = text_member(schema, "type")) return std::string(kind_of_type(*type));
    if (const Json* types = list_member(schema, "type")) {
        return common_kind(*types, [](const Json& type) -> std::optional<std::string> {
            if (!type.is_string()) return std::string();
            if (type.get_ref<const std::string&>() == "null") return std::nullopt;
            return std::string(kind_of_type(type.get_ref<const std::string&>()));
        });
    }
    if (member(schema, "properties")) return "object";
    if (member(schema, "items")) return "array";
    return "";
}

std::string enum_value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string format_label(const Json& schema, std::string type) {
    if (auto format = text_member(schema, "format")) return type + " (" + std::string(*format) + ")";
    return type;
}

// A placeholder in the domain set aside for documentation.
constexpr std::string_view placeholder_email = "user@example.com";

Json example_of_format(const Json& schema) {
    auto format = text_member(schema, "format");
    if (!format) return "";
    if (*format == "date") return "1970-01-01";
    if (*format == "date-time") return "1970-01-01T00:00:00Z";
    if (*format == "uuid") return "00000000-0000-0000-0000-000000000000";
    if (*format == "email") return std::string(placeholder_email);
    return "";
}

Json example_of_object(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    Json out = Json::object();
    if (const Json* properties = object_member(schema, "properties")) {
        // The names are already unique: appending skips the ordered map's linear search per key,
        // which made wide objects quadratic.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(properties->size());
        for (const auto& [name, property] : properties->items()) {
            if (visited.nodes_left == 0) {
                visited.cut = true;
                members.emplace_back(std::string(cut_marker), std::string(cut_marker));
                break;
            }
            members.emplace_back(name, example_from_schema(document, property, level + 1, visited));
        }
    }
    return out;
}

}  // namespace

std::optional<Json> resolve_ref(const Json& document, std::string_view reference) {
    const Json* target = find_ref(document, reference);
    if (!target) return std::nullopt;
    return *target;
}

bool is_nullable(const Json& document, const Json& schema) {
    if (bool_member(schema, "nullable")) return true;
    if (const Json* types = list_member(schema, "type")) {
        if (std::find(types->begin(), types->end(), Json("null")) != types->end()) return true;
    }
    for (const char* key : {"oneOf", "anyOf"}) {
        if (const Json* list = list_member(schema, key); list && has_null_type(*list)) return true;
    }
    if (const Json* all = list_member(schema, "allOf")) {
        if (std::any_of(all->begin(), all->end(), [](const Json& item) { return bool_member(item, "nullable"); }))
            return true;
    }
    if (auto reference = text_member(schema, "$ref")) {
        if (const Json* target = find_ref(document, *reference)) return bool_member(*target, "nullable");
    }
    return false;
}

std::string value_kind(const Json& document, const Json& schema) {
    std::size_t steps = max_kind_steps;
    return value_kind(document, schema, steps);
}

std::optional<std::string> field_description(const Json& document, const Json& schema) {
    if (auto description = non_empty_text(schema, "description")) return description;
    if (auto reference = text_member(schema, "$ref")) {
        if (const Json* target = find_ref(document, *reference)) return non_empty_text(*target, "description");
    }
    return std::nullopt;
}

TypeAndChildren type_and_children(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    if (level > max_schema_level) return {"object", {}};
    if (auto reference = text_member(schema, "$ref")) {
        const std::size_t slash = reference->rfind('/');
        std::string name(slash == std::string_view::npos ? *reference : reference->substr(slash + 1));
        const Json* target = is_visited(visited, *reference) ? nullptr : find_ref(document, *reference);
        if (!target) return {std::move(name), {}};
        visited.refs.emplace_back(*reference);
        auto inner = type_and_children(document, *target, level + 1, visited);
        visited.refs.pop_back();
        if (inner.label == "object") return {std::move(name), std::move(inner.children)};
        return inner;
    }
    const Json* values = list_member(schema, "enum");
    // A constant is an enumeration of one value.
    const Json* constant = member(schema, "const");
    const Json single = constant ? Json::array({*constant}) : Json();
    if (constant) values = &single;
    if (values) {
        std::string label = "enum: ";
        bool first = true;
        for (const Json& value : *values) {
            if (!first) label += " | ";
            label += enum_value_text(value);
            first = false;
        }
        return {std::move(label), {}};
    }
    if (member(schema, "allOf")) return {"object", fields_from_schema(document, schema, level, visited)};
    if (const Json* alternatives = alternatives_of(schema);
        alternatives && alternatives->size() > 1 && value_kind(document, schema) == "object") {
        return {"object", fields_from_schema(document, schema, level, visited)};
    }
    if (const Json* alternative = first_alternative(schema))
        return type_and_children(document, *alternative, level + 1, visited);
    std::string type = "string";
    if (const auto listed = listed_types(schema); listed.size() > 1) {
        std::string label = "one of: ";
        for (std::size_t i = 0; i < listed.size(); ++i) label += (i ? " | " : "") + std::string(listed[i]);
        return {std::move(label), {}};
    }
    if (auto declared = type_of(schema)) {
        if (*declared == "array") {
            const Json* items = member(schema, "items");
            if (!items) return {"array of object", {}};
            auto inner = type_and_children(document, *items, level + 1, visited);
            return {"array of " + inner.label, std::move(inner.children)};
        }
        if (*declared == "object") return {"object", fields_from_schema(document, schema, level, visited)};
        type = std::string(*declared);
    } else if (member(schema, "properties")) {
        return {"object", fields_from_schema(document, schema, level, visited)};
    }
    return {format_label(schema, std::move(type)), {}};
}

std::vector<FieldDoc> fields_from_schema(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    const Json* current = &schema;
    while (true) {
        if (level > max_schema_level) return {};
        if (auto reference = text_member(*current, "$ref")) {
            const Json* target = is_visited(visited, *reference) ? nullptr : find_ref(document, *reference);
            if (!target) return {};
            visited.refs.emplace_back(*reference);
            auto fields = fields_from_schema(document, *target, level + 1, visited);
            visited.refs.pop_back();
            return fields;
        }
        if (const Json* all = list_member(*current, "allOf")) {
            std::vector<FieldDoc> merged;
            for (const Json& part : *all) {
                for (auto& field : fields_from_schema(document, part, level + 1, visited)) {
                    const bool known = std::any_of(merged.begin(), merged.end(),
                                                   [&](const FieldDoc& f) { return f.name == field.name; });
                    if (!known) merged.push_back(std::move(field));
                }
            }
            return merged;
        }
        if (const Json* alternatives = alternatives_of(*current); alternatives && alternatives->size() > 1) {
            return merged_alternatives(document, *alternatives, level + 1, visited);
        }
        if (const Json* alternative = first_alternative(*current)) {
            current = alternative;
            ++level;
            continue;
        }
        if (auto type = type_of(*current); type && *type == "array") {
            const Json* items = member(*current, "items");
            if (!items) return {};
            current = items;
            ++level;
            continue;
        }
        break;
    }
    std::vector<std::string_view> required;
    if (const Json* names = list_member(*current, "required")) {
        for (const Json& name : *names)
            if (name.is_string()) required.emplace_back(name.get_ref<const std::string&>());
    }
    std::vector<FieldDoc> fields;
    const Json* properties = object_member(*current, "properties");
    if (!properties) return fields;
    fields.reserve(properties->size());
    for (const auto& [name, property] : properties->items()) {
        if (!take_node(visited)) {
            fields.push_back(cut_field());
            break;
        }
        auto [label, children] = type_and_children(document, property, level + 1, visited);
        fields.push_back(FieldDoc{
            .name = name,
            .schemaType = std::move(label),
            .required = std::find(required.begin(), required.end(), name) != required.end(),
            .description = field_description(document, property),
            .nullable = is_nullable(document, property),
            .children = std::move(children),
            .kind = value_kind(document, property),
        });
    }
    return fields;
}

std::vector<FieldDoc> fields_from_json_schema(const Json& schema) {
    Visited visited;
    return fields_from_schema(schema, schema, 0, visited);
}

Json example_from_schema(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    if (level > max_schema_level) return nullptr;
    if (!take_node(visited)) return std::string(cut_marker);
    if (auto reference = text_member(schema, "$ref")) {
        const Json* target = is_visited(visited, *reference) ? nullptr : find_ref(document, *reference);
        if (!target) return nullptr;
        // Depth counts levels of the value: references and combinators add none, so long
        // allOf chains keep their members.
        visited.refs.emplace_back(*reference);
        auto example = example_from_schema(document, *target, level, visited);
        visited.refs.pop_back();
        return example;
    }
    if (const Json* constant = member(schema, "const")) return *constant;
    if (const Json* example = member(schema, "example")) return *example;
    if (const Json* examples = list_member(schema, "examples"); examples && !examples->empty()) return examples->front();
    if (const Json* fallback = member(schema, "default")) return *fallback;
    if (const Json* values = list_member(schema, "enum"); values && !values->empty()) return values->front();
    if (const Json* all = list_member(schema, "allOf")) {
        Json merged = Json::object();
        std::optional<Json> scalar;  // an allOf that only narrows a string or a number
        for (const Json& part : *all) {
            Json example = example_from_schema(document, part, level, visited);
            if (!example.is_object()) {
                if (!scalar && !example.is_null()) scalar = std::move(example);
                continue;
            }
            for (auto& [name, value] : example.items()) merged[name] = std::move(value);
        }
        if (merged.empty() && scalar) return std::move(*scalar);
        return merged;
    }
    if (const Json* alternative = first_alternative(schema))
        return example_from_schema(document, *alternative, level, visited);
    if (auto type = type_of(schema)) {
        if (*type == "array") {
            const Json* items = member(schema, "items");
            return Json::array({items ? example_from_schema(document, *items, level + 1, visited) : Json(nullptr)});
        }
        if (*type == "integer" || *type == "number") return 0;
        if (*type == "boolean") return false;
        if (*type == "object") return example_of_object(document, schema, level, visited);
        return example_of_format(schema);
    }
    if (member(schema, "properties")) return example_of_object(document, schema, level, visited);
    return example_of_format(schema);
}

}  // namespace morvane::engine::spec
