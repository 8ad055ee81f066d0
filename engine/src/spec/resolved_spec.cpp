#include "morvane/engine/spec/resolved_spec.hpp"

namespace morvane::engine::spec {

using schema::Json;

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json optional_text(const SharedText& text) { return text ? Json(*text) : Json(nullptr); }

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

namespace {

// The text writers below follow the tree writers above key for key.
using schema::JsonWriter;

void write(JsonWriter& out, const FieldDoc& field);
void write(JsonWriter& out, const ResponseDoc& response);
void write(JsonWriter& out, const ResolvedEndpoint& endpoint);

void optional_text(JsonWriter& out, std::string_view key, const std::optional<std::string>& text) {
    out.key(key);
    if (text) out.string(*text);
    else out.null();
}

void optional_text(JsonWriter& out, std::string_view key, const SharedText& text) {
    out.key(key);
    if (text) out.string(*text);
    else out.null();
}

void write(JsonWriter& out, const TagDoc& tag) {
    out.begin_object().key("name").string(tag.name);
    optional_text(out, "description", tag.description);
    out.end_object();
}

void write(JsonWriter& out, const ServerDoc& server) {
    out.begin_object().key("url").string(server.url);
    optional_text(out, "description", server.description);
    if (!server.variables.empty()) {
        out.key("variables").begin_object();
        for (const auto& [name, value] : server.variables) out.key(name).string(value);
        out.end_object();
    }
    out.end_object();
}

void write(JsonWriter& out, const ParamDoc& param) {
    out.begin_object().key("name").string(param.name).key("location").string(param.location);
    out.key("required").boolean(param.required);
    optional_text(out, "schemaType", param.schemaType);
    optional_text(out, "description", param.description);
    out.end_object();
}

template <class T>
void list(JsonWriter& out, std::string_view key, const std::vector<T>& items) {
    out.key(key).begin_array();
    for (const auto& item : items) write(out, item);
    out.end_array();
}

void write(JsonWriter& out, const FieldDoc& field) {
    out.begin_object().key("name").string(field.name).key("schemaType").string(field.schemaType);
    out.key("required").boolean(field.required);
    optional_text(out, "description", field.description);
    if (field.nullable) out.key("nullable").boolean(true);
    if (field.readOnly) out.key("readOnly").boolean(true);
    if (field.writeOnly) out.key("writeOnly").boolean(true);
    list(out, "children", field.children);
    out.end_object();
}

void write(JsonWriter& out, const BodyDoc& body) {
    out.begin_object().key("contentType").string(body.contentType).key("required").boolean(body.required);
    optional_text(out, "description", body.description);
    list(out, "fields", body.fields.items());
    out.end_object();
}

void write(JsonWriter& out, const ResponseDoc& response) {
    out.begin_object().key("status").string(response.status);
    optional_text(out, "description", response.description);
    optional_text(out, "contentType", response.contentType);
    optional_text(out, "example", response.example);
    list(out, "fields", response.fields.items());
    out.end_object();
}

void write(JsonWriter& out, const ResolvedEndpoint& endpoint) {
    // A request is a few small members: its own record writer's tree costs little.
    out.begin_object().key("request").value(schema::write_json(endpoint.request));
    if (!endpoint.path.empty()) out.key("path").string(endpoint.path);
    optional_text(out, "tag", endpoint.tag);
    optional_text(out, "summary", endpoint.summary);
    optional_text(out, "description", endpoint.description);
    list(out, "parameters", endpoint.parameters);
    list(out, "responses", endpoint.responses);
    out.key("bodyDoc");
    if (endpoint.bodyDoc) write(out, *endpoint.bodyDoc);
    else out.null();
    if (endpoint.deprecated) out.key("deprecated").boolean(true);
    if (endpoint.internal) out.key("internal").boolean(true);
    if (endpoint.cut) out.key("cut").boolean(true);
    out.end_object();
}

}  // namespace

void write_json(JsonWriter& out, const ResolvedSpec& spec) {
    out.begin_object();
    list(out, "tags", spec.tags);
    list(out, "endpoints", spec.endpoints);
    if (!spec.servers.empty()) list(out, "servers", spec.servers);
    if (!spec.warnings.empty()) {
        out.key("warnings").begin_array();
        for (const auto& warning : spec.warnings) out.string(warning);
        out.end_array();
    }
    out.end_object();
}

std::string to_json_text(const ResolvedSpec& spec) {
    JsonWriter out;
    write_json(out, spec);
    return out.take();
}

}  // namespace morvane::engine::spec
