/*
 * Turns a resolved spec into JSON in two ways: `to_json` builds a tree of Json values, while
 * `write_json` sends the same keys straight to a JsonWriter and `to_json_text` returns the text.
 * Both walk from the spec to its tags, endpoints and servers, and from an endpoint to its
 * parameters, responses, body and nested fields. Optional texts appear as null, while flags,
 * servers and warnings are left out when unset or empty. Nothing ties the two halves together but
 * their matching order, so a key added, moved or made conditional in one needs the same change in
 * the other.
 */
#include "morvane/engine/spec/resolved_spec.hpp"

namespace morvane::engine::spec {

using schema::Json;

namespace {

// A missing text becomes null, so its key is still present for readers; a text that is present but
// empty stays an empty string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json optional_text(const SharedText& text) { return text ? Json(*text) : Json(nullptr); }

// An empty vector gives an empty array, not null. The element type picks the `to_json` overload,
// so a new kind of element needs its own overload.
template <class T>
Json list(const std::vector<T>& items) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(items.size());
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// An object built member by member with room for all of them: the ordered object's members
// hold a const key, so growing past its room copies every member already in it, subtrees and
// all. Each key is given once, so members are appended without the subscript's search for one
// already there and its null put in first.
class Members {
public:
    // The room affects speed alone: a count that is too low still gives the right object, at the
    // price of the copying described above.
    explicit Members(std::size_t room) : out_(Json::object()) { items().reserve(room); }
    template <class V>
    Members& add(const char* key, V&& value) {
        // Nothing here looks for an existing key, so adding the same one twice would leave two
        // members of that name in the object.
        items().emplace_back(key, std::forward<V>(value));
        return *this;
    }
    // Moves the tree out, so this is the last call on a builder. It returns by value, which lets a
    // chain begun on a temporary end here.
    Json take() { return std::move(out_); }

private:
    Json::object_t::Container& items() { return out_.get_ref<Json::object_t&>(); }
    Json out_;
};

Json texts(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

Json to_json(const TagDoc& tag) {
    return Members(2).add("name", tag.name).add("description", optional_text(tag.description)).take();
}

Json to_json(const ServerDoc& server) {
    Members out(3);
    out.add("url", server.url).add("description", optional_text(server.description));
    if (!server.variables.empty()) {
        // Variable names come from the data, so this object is filled by subscript and not through
        // Members, whose keys are given in the code.
        Json variables = Json::object();
        for (const auto& [name, value] : server.variables) variables[name] = value;
        out.add("variables", std::move(variables));
    }
    return out.take();
}

Json to_json(const ParamDoc& param) {
    return Members(5)
        .add("name", param.name)
        .add("location", param.location)
        .add("required", param.required)
        .add("schemaType", optional_text(param.schemaType))
        .add("description", optional_text(param.description))
        .take();
}

Json to_json(const FieldDoc& field) {
    // Each flag counts as 0 or 1. A field that is nullable and readOnly reserves 5 + 1 + 1 = 7:
    // the five members below that are always written, and the two flags.
    Members out(5 + field.nullable + field.readOnly + field.writeOnly);
    out.add("name", field.name).add("schemaType", field.schemaType).add("required", field.required);
    out.add("description", optional_text(field.description));
    if (field.nullable) out.add("nullable", true);
    if (field.readOnly) out.add("readOnly", true);
    if (field.writeOnly) out.add("writeOnly", true);
    // Goes back into this function for each child, to whatever depth the fields nest; a leaf ends
    // it with an empty array.
    out.add("children", list(field.children));
    return out.take();
}

Json to_json(const BodyDoc& body) {
    return Members(4)
        .add("contentType", body.contentType)
        .add("required", body.required)
        .add("description", optional_text(body.description))
        .add("fields", list(body.fields.items()))
        .take();
}

Json to_json(const ResponseDoc& response) {
    return Members(5)
        .add("status", response.status)
        .add("description", optional_text(response.description))
        .add("contentType", optional_text(response.contentType))
        .add("example", optional_text(response.example))
        .add("fields", list(response.fields.items()))
        .take();
}

Json to_json(const ResolvedEndpoint& endpoint) {
    // Eleven is the most an endpoint can have: eight members with a path, plus three flags.
    Members out(11);
    out.add("request", schema::write_json(endpoint.request));
    // An absent path means an empty one, just as an absent flag further down means false.
    if (!endpoint.path.empty()) out.add("path", endpoint.path);
    out.add("tag", optional_text(endpoint.tag));
    out.add("summary", optional_text(endpoint.summary));
    out.add("description", optional_text(endpoint.description));
    out.add("parameters", list(endpoint.parameters));
    out.add("responses", list(endpoint.responses));
    out.add("bodyDoc", endpoint.bodyDoc ? to_json(*endpoint.bodyDoc) : Json(nullptr));
    if (endpoint.deprecated) out.add("deprecated", true);
    if (endpoint.internal) out.add("internal", true);
    if (endpoint.cut) out.add("cut", true);
    return out.take();
}

Json to_json(const ResolvedSpec& spec) {
    Members out(4);
    out.add("tags", list(spec.tags));
    out.add("endpoints", list(spec.endpoints));
    if (!spec.servers.empty()) out.add("servers", list(spec.servers));
    if (!spec.warnings.empty()) out.add("warnings", texts(spec.warnings));
    return out.take();
}

namespace {

// The text writers below follow the tree writers above key for key.
using schema::JsonWriter;

// `list` below calls `write` for these types before their definitions. Argument lookup does not
// search an unnamed namespace, so the overloads must be declared ahead of the template. BodyDoc
// needs no such line, as it is not written through `list`.
void write(JsonWriter& out, const FieldDoc& field);
void write(JsonWriter& out, const ResponseDoc& response);
void write(JsonWriter& out, const ResolvedEndpoint& endpoint);

// Writes the key and its value together, so a missing text cannot leave a key without a value.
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
    // The key is already out at this point, so both branches must write exactly one value: the
    // body's object or null.
    out.key("bodyDoc");
    if (endpoint.bodyDoc) write(out, *endpoint.bodyDoc);
    else out.null();
    if (endpoint.deprecated) out.key("deprecated").boolean(true);
    if (endpoint.internal) out.key("internal").boolean(true);
    if (endpoint.cut) out.key("cut").boolean(true);
    out.end_object();
}

}  // namespace

// Writes one complete object into the caller's writer and leaves taking the text to the caller.
void write_json(JsonWriter& out, const ResolvedSpec& spec) {
    out.begin_object();
    list(out, "tags", spec.tags);
    list(out, "endpoints", spec.endpoints);
    if (!spec.servers.empty()) list(out, "servers", spec.servers);
    if (!spec.warnings.empty()) {
        // Warnings are plain strings with no `write` overload, so they are written here and not
        // through `list`.
        out.key("warnings").begin_array();
        for (const auto& warning : spec.warnings) out.string(warning);
        out.end_array();
    }
    out.end_object();
}

// Avoids a tree of the whole spec: only each endpoint's request is built as Json on the way.
std::string to_json_text(const ResolvedSpec& spec) {
    JsonWriter out;
    write_json(out, spec);
    return out.take();
}

}  // namespace morvane::engine::spec
