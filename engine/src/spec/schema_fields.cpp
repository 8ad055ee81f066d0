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
    if (visited.nodes_left == 0) return false;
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

bool has_null_type(const Json& list) {
    return std::any_of(list.begin(), list.end(), [](const Json& item) {
        auto type = text_member(item, "type");
        return type && *type == "null";
    });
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
    if (const Json* values = list_member(schema, "enum")) {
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
    if (const Json* alternative = first_alternative(schema))
        return type_and_children(document, *alternative, level + 1, visited);
    std::string type = "string";
    if (auto declared = text_member(schema, "type")) {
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
        if (const Json* alternative = first_alternative(*current)) {
            current = alternative;
            ++level;
            continue;
        }
        if (auto type = text_member(*current, "type"); type && *type == "array") {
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
        visited.refs.emplace_back(*reference);
        auto example = example_from_schema(document, *target, level + 1, visited);
        visited.refs.pop_back();
        return example;
    }
    if (const Json* example = member(schema, "example")) return *example;
    if (const Json* fallback = member(schema, "default")) return *fallback;
    if (const Json* values = list_member(schema, "enum"); values && !values->empty()) return values->front();
    if (const Json* all = list_member(schema, "allOf")) {
        Json merged = Json::object();
        for (const Json& part : *all) {
            Json example = example_from_schema(document, part, level + 1, visited);
            if (!example.is_object()) continue;
            for (auto& [name, value] : example.items()) merged[name] = std::move(value);
        }
        return merged;
    }
    if (const Json* alternative = first_alternative(schema))
        return example_from_schema(document, *alternative, level + 1, visited);
    if (auto type = text_member(schema, "type")) {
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
