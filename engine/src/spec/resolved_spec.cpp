#include "morvane/engine/spec/resolved_spec.hpp"

namespace morvane::engine::spec {

using schema::Json;

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <class T>
Json list(const std::vector<T>& items) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(items.size());
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// An object with room for `members`: the ordered object's members hold a const key, so growing
// past its room copies every member already in it, subtrees and all.
Json object_with_room(std::size_t members) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(members);
    return out;
}

Json texts(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

Json to_json(const TagDoc& tag) { return Json{{"name", tag.name}, {"description", optional_text(tag.description)}}; }

Json to_json(const ServerDoc& server) {
    Json out{{"url", server.url}, {"description", optional_text(server.description)}};
    if (!server.variables.empty()) {
        Json variables = Json::object();
        for (const auto& [name, value] : server.variables) variables[name] = value;
        out["variables"] = std::move(variables);
    }
    return out;
}

Json to_json(const ParamDoc& param) {
    return Json{{"name", param.name},
                {"location", param.location},
                {"required", param.required},
                {"schemaType", optional_text(param.schemaType)},
                {"description", optional_text(param.description)}};
}

Json to_json(const FieldDoc& field) {
    Json out = object_with_room(6);
    out["name"] = field.name;
    out["schemaType"] = field.schemaType;
    out["required"] = field.required;
    out["description"] = optional_text(field.description);
    if (field.nullable) out["nullable"] = true;
    if (field.readOnly) out["readOnly"] = true;
    if (field.writeOnly) out["writeOnly"] = true;
    out["children"] = list(field.children);
    return out;
}

Json to_json(const BodyDoc& body) {
    return Json{{"contentType", body.contentType},
                {"required", body.required},
                {"description", optional_text(body.description)},
                {"fields", list(body.fields.items())}};
}

Json to_json(const ResponseDoc& response) {
    return Json{{"status", response.status},
                {"description", optional_text(response.description)},
                {"contentType", optional_text(response.contentType)},
                {"example", optional_text(response.example)},
                {"fields", list(response.fields.items())}};
}

Json to_json(const ResolvedEndpoint& endpoint) {
    Json out = object_with_room(11);
    out["request"] = schema::write_json(endpoint.request);
    if (!endpoint.path.empty()) out["path"] = endpoint.path;
    out["tag"] = optional_text(endpoint.tag);
    out["summary"] = optional_text(endpoint.summary);
    out["description"] = optional_text(endpoint.description);
    out["parameters"] = list(endpoint.parameters);
    out["responses"] = list(endpoint.responses);
    out["bodyDoc"] = endpoint.bodyDoc ? to_json(*endpoint.bodyDoc) : Json(nullptr);
    if (endpoint.deprecated) out["deprecated"] = true;
    if (endpoint.internal) out["internal"] = true;
    if (endpoint.cut) out["cut"] = true;
    return out;
}

Json to_json(const ResolvedSpec& spec) {
    Json out = object_with_room(4);
    out["tags"] = list(spec.tags);
    out["endpoints"] = list(spec.endpoints);
    if (!spec.servers.empty()) out["servers"] = list(spec.servers);
    if (!spec.warnings.empty()) out["warnings"] = texts(spec.warnings);
    return out;
}

std::string to_json_text(const ResolvedSpec& spec) {
    return to_json(spec).dump();
}

}  // namespace morvane::engine::spec
