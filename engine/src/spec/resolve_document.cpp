#include "morvane/engine/spec/resolve_document.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvane/engine/spec/schema_fields.hpp"
#include "morvane/engine/spec/servers.hpp"
#include "morvane/engine/text.hpp"
#include "spec/json_access.hpp"
#include "spec/ref_index.hpp"

namespace morvane::engine::spec {

using schema::HttpMethod;
using schema::Json;
using namespace detail;

namespace {

constexpr std::array<std::pair<std::string_view, HttpMethod>, 7> operation_methods{{
    {"get", HttpMethod::Get},
    {"post", HttpMethod::Post},
    {"put", HttpMethod::Put},
    {"patch", HttpMethod::Patch},
    {"delete", HttpMethod::Delete},
    {"head", HttpMethod::Head},
    {"options", HttpMethod::Options},
}};

std::string pretty_json(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return {};
    }
}

std::string template_url(const std::string& base, std::string_view path) {
    std::string url = base;
    for (char c : path) {
        if (c == '{') url += "{{";
        else if (c == '}') url += "}}";
        else url += c;
    }
    return url;
}

// "application/json" when offered, else the first media type.
std::optional<std::pair<std::string, const Json*>> chosen_media(const Json& holder) {
    const Json* content = object_member(holder, "content");
    if (!content || content->empty()) return std::nullopt;
    if (auto it = content->find("application/json"); it != content->end()) return std::pair{it.key(), &*it};
    return std::pair{content->begin().key(), &content->begin().value()};
}

// Nodes (field docs and example values) that one endpoint builds at most, counting the copies
// of shared results; each walk has its own bound besides.
constexpr std::size_t max_endpoint_nodes = 50'000;
// The whole document builds at most this many nodes per value it holds, and never fewer than the
// floor: shared references let a small document ask for billions, while real descriptions build
// a few nodes per value (Stripe's about five).
constexpr std::size_t document_nodes_per_value = 16;
constexpr std::size_t document_nodes_floor = 250'000;

// A result, the nodes it took to build and whether a bound cut it.
template <typename T>
struct Built {
    T value;
    std::size_t nodes = 0;
    bool cut = false;
};

// Operations of one document often share a schema by reference; what a shared schema gives is
// made once per resolution, and kept only when made with a walk's whole allowance, so a kept
// result never differs from a fresh one. Every use counts against the endpoint's and the
// document's bounds; an endpoint that meets one is marked cut, and only that endpoint.
struct SchemaMemo {
    std::unordered_map<std::string, Built<FieldList>> fields;
    // Examples by side: a request's leaves out readOnly properties, a response's writeOnly ones.
    std::unordered_map<std::string, Built<SharedText>> request_examples;
    std::unordered_map<std::string, Built<SharedText>> response_examples;
    std::size_t endpoint_left = max_endpoint_nodes;
    std::size_t document_values;
    std::size_t document_left;
    bool endpoint_cut = false;
    // The document shared with what is built, when the body schemas are kept for checks.
    std::shared_ptr<const Json> kept_document;
    // A Swagger 2.0 description: bodies are parameters, responses give their schema directly.
    bool swagger_2 = false;

    explicit SchemaMemo(const Json& document)
        : document_values(count_values(document)),
          document_left(std::max(document_nodes_floor, document_nodes_per_value * document_values)) {}

    std::size_t allowance() const { return std::min({max_schema_nodes, endpoint_left, document_left}); }
    void charge(std::size_t nodes, bool cut) {
        endpoint_left -= std::min(endpoint_left, nodes);
        document_left -= std::min(document_left, nodes);
        endpoint_cut = endpoint_cut || cut;
    }
    void start_endpoint() {
        endpoint_left = max_endpoint_nodes;
        endpoint_cut = false;
    }
    // One walk within what is left; `walk` takes the walk's state.
    template <typename Walk>
    auto walk(Walk make) {
        Visited visited;
        visited.nodes_left = allowance();
        const std::size_t start = visited.nodes_left;
        auto value = make(visited);
        const std::size_t nodes = start - visited.nodes_left;
        charge(nodes, visited.cut);
        return Built<decltype(value)>{std::move(value), nodes, visited.cut};
    }
};

// A body's schema kept for the mock's checks, when the spec shares its document.
void keep_schema(const Json* schema, SchemaRef& into, const SchemaMemo& memo) {
    if (schema && memo.kept_document) into = SchemaRef{memo.kept_document, schema, memo.document_values};
}

// The reference a schema is nothing but, if it is one.
std::optional<std::string> lone_ref(const Json& schema) {
    if (!schema.is_object() || schema.size() != 1) return std::nullopt;
    auto reference = text_member(schema, "$ref");
    return reference ? std::optional<std::string>(*reference) : std::nullopt;
}

std::string example_text(const Json& example) {
    return example.is_string() ? example.get<std::string>() : pretty_json(example);
}

template <typename T, typename Make>
T memoized(std::unordered_map<std::string, Built<T>>& kept, SchemaMemo& memo, const Json& schema, Make make) {
    auto key = lone_ref(schema);
    if (key) {
        if (auto it = kept.find(*key); it != kept.end() && it->second.nodes <= memo.allowance()) {
            memo.charge(it->second.nodes, it->second.cut);
            return it->second.value;
        }
    }
    const bool whole = memo.allowance() == max_schema_nodes;
    Built<T> built = memo.walk(make);
    if (key && whole) kept.insert_or_assign(std::move(*key), built);
    return std::move(built.value);
}

// Reference Objects may point at further references; a chain longer than this is taken for a cycle.
constexpr int max_reference_hops = 16;

// What a Reference Object stands for, references followed; none when one does not resolve.
const Json* resolved(const Json& document, const Json& value) {
    const Json* current = &value;
    for (int hop = 0; hop <= max_reference_hops; ++hop) {
        auto reference = text_member(*current, "$ref");
        if (!reference) return current;
        current = find_ref(document, *reference);
        if (!current) return nullptr;
    }
    return nullptr;
}

SharedText schema_example_text(const Json& document, const Json& schema, SchemaMemo& memo, ExampleFor direction,
                               bool json) {
    auto make = [&](Visited& visited) {
        visited.direction = direction;
        Json example = example_from_schema(document, schema, 0, visited);
        return SharedText(json ? pretty_json(example) : example_text(example));
    };
    if (!json) return memo.walk(make).value;
    auto& kept = direction == ExampleFor::Request ? memo.request_examples : memo.response_examples;
    return memoized(kept, memo, schema, make);
}

// The text of the media object's own example, its first named example, else of one built from its schema.
// A value built from a schema for a JSON media type is written as JSON, a text too: only an example
// the document gives is taken for the body's own text.
SharedText media_example_text(const Json& document, const Json& media, SchemaMemo& memo, ExampleFor direction,
                              bool json) {
    if (const Json* example = member(media, "example")) return example_text(*example);
    if (const Json* examples = object_member(media, "examples"); examples && !examples->empty()) {
        const Json* named = resolved(document, examples->front());
        if (const Json* value = named ? member(*named, "value") : nullptr) return example_text(*value);
    }
    if (const Json* schema = member(media, "schema")) return schema_example_text(document, *schema, memo, direction, json);
    return std::nullopt;
}

FieldList media_fields(const Json& document, const Json& media, SchemaMemo& memo) {
    const Json* schema = member(media, "schema");
    if (!schema) return {};
    return memoized(memo.fields, memo, *schema,
                    [&](Visited& visited) { return FieldList(fields_from_schema(document, *schema, 0, visited)); });
}

// OpenAPI ignores header parameters of these names: the media types and security say them.
bool ignored_header(std::string_view name) {
    for (std::string_view reserved : {"accept", "content-type", "authorization"}) {
        if (equals_ignoring_ascii_case(name, reserved)) return true;
    }
    return false;
}

// An operation's parameter replaces the path item's of the same name and location.
void add_parameters(const Json& document, const Json* list, schema::Request& request, std::vector<ParamDoc>& docs,
                    std::size_t overridable) {
    if (!list) return;
    for (const Json& element : *list) {
        const Json* param = resolved(document, element);
        if (!param) continue;
        auto name = text_member(*param, "name");
        auto location = text_member(*param, "in");
        if (!name || !location) continue;
        if (*location == "header" && ignored_header(*name)) continue;
        if (*location == "header") request.headers[std::string(*name)] = "";
        else if (*location == "query") request.query[std::string(*name)] = "";
        std::optional<std::string> schema_type;
        if (const Json* schema = member(*param, "schema")) {
            if (auto type = text_member(*schema, "type")) schema_type = std::string(*type);
        } else if (auto type = text_member(*param, "type")) {
            // Swagger 2.0 types a parameter other than the body on the parameter itself.
            schema_type = std::string(*type);
        }
        ParamDoc doc{
            .name = std::string(*name),
            .location = std::string(*location),
            .required = *location == "path" || bool_member(*param, "required"),
            .schemaType = std::move(schema_type),
            .description = non_empty_text(*param, "description"),
        };
        const auto end = docs.begin() + static_cast<std::ptrdiff_t>(std::min(overridable, docs.size()));
        auto same = std::find_if(docs.begin(), end, [&](const ParamDoc& d) {
            return d.name == doc.name && d.location == doc.location;
        });
        if (same != end) {
            *same = std::move(doc);
        } else {
            docs.push_back(std::move(doc));
        }
    }
}

std::vector<schema::BodyPart> multipart_parts(const Json& document, const Json& media, SchemaMemo& memo) {
    std::vector<schema::BodyPart> parts;
    const Json* schema = member(media, "schema");
    if (!schema) return parts;
    schema = resolved(document, *schema);
    const Json* properties = schema ? object_member(*schema, "properties") : nullptr;
    if (!properties) return parts;
    for (const auto& [name, property] : properties->items()) {
        schema::BodyPart part;
        part.name = name;
        auto format = text_member(property, "format");
        if ((format && *format == "binary") || member(property, "contentEncoding")) {
            part.kind = schema::BodyPartKind::File;
        } else {
            // clang 14 cannot capture a structured binding.
            const Json& part_schema = property;
            Json example =
                memo.walk([&](Visited& visited) {
                        visited.direction = ExampleFor::Request;
                        return example_from_schema(document, part_schema, 0, visited);
                    })
                    .value;
            part.value = example.is_string() ? example.get<std::string>() : example.dump();
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// A body's description: `holder` says whether it is required, `media` holds its schema (both the
// one body parameter in Swagger 2.0).
BodyDoc body_doc(const Json& document, const Json& holder, const Json& media, const std::string& content_type,
                 SchemaMemo& memo) {
    BodyDoc doc{
        .contentType = content_type,
        .required = bool_member(holder, "required"),
        .description = non_empty_text(holder, "description"),
        .fields = media_fields(document, media, memo),
    };
    if (const Json* schema = member(media, "schema")) {
        doc.requiredChoices = required_choices(document, *schema);
        keep_schema(schema, doc.schema, memo);
    }
    return doc;
}

void add_request_body(const Json& document, const Json& operation, ResolvedEndpoint& endpoint, SchemaMemo& memo) {
    const Json* body = member(operation, "requestBody");
    if (body) body = resolved(document, *body);
    if (!body) return;
    auto media = chosen_media(*body);
    if (!media) return;
    const auto& [content_type, media_object] = *media;
    auto example = media_example_text(document, *media_object, memo, ExampleFor::Request,
                                      content_type.find("json") != std::string::npos);
    std::string text;
    if (example) text = std::move(*example);
    else if (content_type.find("json") != std::string::npos) text = "{}";
    endpoint.bodyDoc = body_doc(document, *body, *media_object, content_type, memo);
    if (content_type == "multipart/form-data") {
        schema::Body multipart = schema::Body::text(content_type, "");
        multipart.kind = schema::BodyKind::Multipart;
        multipart.parts = multipart_parts(document, *media_object, memo);
        endpoint.request.body = std::move(multipart);
    } else {
        endpoint.request.body = schema::Body::text(content_type, std::move(text));
    }
}

// The media types a Swagger 2.0 operation takes (`consumes`) or gives (`produces`): its own list,
// else the document's.
std::vector<std::string> media_types_2_0(const Json& document, const Json& operation, std::string_view key) {
    const Json* list = list_member(operation, key);
    if (!list) list = list_member(document, key);
    std::vector<std::string> types;
    for (const Json& type : list ? *list : Json::array()) {
        if (type.is_string()) types.push_back(type.get<std::string>());
    }
    return types;
}

std::string chosen_type_2_0(const std::vector<std::string>& types) {
    if (std::find(types.begin(), types.end(), "application/json") != types.end() || types.empty()) return "application/json";
    return types.front();
}

// The parameters of a Swagger 2.0 operation, the path item's first, an operation's replacing one
// of the same name and location.
std::vector<const Json*> parameters_2_0(const Json& document, const Json& path_item, const Json& operation) {
    std::vector<const Json*> out;
    for (const Json* list : {list_member(path_item, "parameters"), list_member(operation, "parameters")}) {
        if (!list) continue;
        for (const Json& element : *list) {
            const Json* param = resolved(document, element);
            if (!param) continue;
            auto same = std::find_if(out.begin(), out.end(), [&](const Json* known) {
                return text_member(*known, "name") == text_member(*param, "name") &&
                       text_member(*known, "in") == text_member(*param, "in");
            });
            if (same != out.end()) *same = param;
            else out.push_back(param);
        }
    }
    return out;
}

// Swagger 2.0 sends a body as its one `in: body` parameter, whose schema it gives, or as its
// `in: formData` parameters, each a field of a form.
void add_request_body_2_0(const Json& document, const Json& path_item, const Json& operation, ResolvedEndpoint& endpoint,
                          SchemaMemo& memo) {
    const auto params = parameters_2_0(document, path_item, operation);
    const auto consumes = media_types_2_0(document, operation, "consumes");
    for (const Json* param : params) {
        if (text_member(*param, "in") != "body") continue;
        const std::string content_type = chosen_type_2_0(consumes);
        const bool json = content_type.find("json") != std::string::npos;
        std::string text = json ? "{}" : "";
        if (const Json* schema = member(*param, "schema")) text = *schema_example_text(document, *schema, memo, ExampleFor::Request, json);
        endpoint.bodyDoc = body_doc(document, *param, *param, content_type, memo);
        endpoint.request.body = schema::Body::text(content_type, std::move(text));
        return;
    }
    std::vector<const Json*> form;
    bool files = std::find(consumes.begin(), consumes.end(), "multipart/form-data") != consumes.end();
    for (const Json* param : params) {
        if (text_member(*param, "in") != "formData") continue;
        form.push_back(param);
        files = files || text_member(*param, "type") == "file";
    }
    if (form.empty()) return;
    const std::string content_type = files ? "multipart/form-data" : "application/x-www-form-urlencoded";
    std::vector<FieldDoc> fields;
    std::vector<schema::BodyPart> parts;
    std::string text;
    for (const Json* param : form) {
        const std::string name(text_member(*param, "name").value_or(""));
        const std::string type(text_member(*param, "type").value_or("string"));
        auto format = text_member(*param, "format");
        fields.push_back(FieldDoc{
            .name = name,
            .schemaType = format ? type + " (" + std::string(*format) + ")" : type,
            .required = bool_member(*param, "required"),
            .description = non_empty_text(*param, "description"),
            .children = {},
        });
        schema::BodyPart part;
        part.name = name;
        if (type == "file") {
            part.kind = schema::BodyPartKind::File;
        } else {
            // A form parameter holds its schema keywords itself.
            Json example = memo.walk([&](Visited& visited) {
                                   visited.direction = ExampleFor::Request;
                                   return example_from_schema(document, *param, 0, visited);
                               }).value;
            part.value = example.is_string() ? example.get<std::string>() : example.dump();
            text += (text.empty() ? "" : "&") + form_escape(name, "-._~") + "=" + form_escape(*part.value, "-._~");
        }
        parts.push_back(std::move(part));
    }
    const bool required = std::any_of(fields.begin(), fields.end(), [](const FieldDoc& field) { return field.required; });
    endpoint.bodyDoc = BodyDoc{
        .contentType = content_type,
        .required = required,
        .description = std::nullopt,
        .fields = std::move(fields),
    };
    if (files) {
        schema::Body multipart = schema::Body::text(content_type, "");
        multipart.kind = schema::BodyKind::Multipart;
        multipart.parts = std::move(parts);
        endpoint.request.body = std::move(multipart);
    } else {
        endpoint.request.body = schema::Body::text(content_type, std::move(text));
    }
}

// A Swagger 2.0 response gives its schema and its examples by media type directly.
void read_response_2_0(const Json& document, const Json& operation, const Json& response, ResponseDoc& doc,
                       SchemaMemo& memo) {
    const Json* schema = member(response, "schema");
    const Json* examples = object_member(response, "examples");
    if (!schema && !examples) return;
    const auto produces = media_types_2_0(document, operation, "produces");
    std::string content_type = chosen_type_2_0(produces);
    if (examples && !examples->empty() && !examples->contains(content_type)) {
        const auto json = std::find_if(examples->items().begin(), examples->items().end(),
                                       [](const auto& entry) { return entry.key().find("json") != std::string::npos; });
        content_type = json != examples->items().end() ? json.key() : examples->begin().key();
    }
    doc.contentType = content_type;
    const bool json = content_type.find("json") != std::string::npos;
    if (examples && examples->contains(content_type)) {
        doc.example = example_text((*examples)[content_type]);
    } else if (schema && json) {
        doc.example = schema_example_text(document, *schema, memo, ExampleFor::Response, true);
    }
    if (schema) doc.fields = media_fields(document, response, memo);
    keep_schema(schema, doc.schema, memo);
}

std::vector<ResponseDoc> responses_of(const Json& document, const Json& operation, SchemaMemo& memo) {
    std::vector<ResponseDoc> out;
    const Json* responses = object_member(operation, "responses");
    if (!responses) return out;
    for (const auto& [status, declared] : responses->items()) {
        ResponseDoc doc;
        doc.status = status;
        const Json* followed = resolved(document, declared);
        const Json& response = followed ? *followed : declared;
        doc.description = non_empty_text(response, "description");
        if (memo.swagger_2) {
            read_response_2_0(document, operation, response, doc, memo);
        } else if (auto media = chosen_media(response)) {
            const auto& [content_type, media_object] = *media;
            doc.contentType = content_type;
            if (content_type.find("json") != std::string::npos) {
                doc.example = media_example_text(document, *media_object, memo, ExampleFor::Response, true);
            }
            doc.fields = media_fields(document, *media_object, memo);
            keep_schema(member(*media_object, "schema"), doc.schema, memo);
        }
        out.push_back(std::move(doc));
    }
    return out;
}

std::string request_name(const Json& operation, HttpMethod method, std::string_view path) {
    if (auto id = text_member(operation, "operationId")) return std::string(*id);
    if (auto summary = text_member(operation, "summary")) return std::string(*summary);
    return std::string(schema::to_text(method)) + " " + std::string(path);
}

std::optional<std::string> first_tag(const Json& operation) {
    const Json* tags = list_member(operation, "tags");
    if (!tags || tags->empty() || !tags->front().is_string()) return std::nullopt;
    return tags->front().get<std::string>();
}

ResolvedEndpoint endpoint_of(const Json& document, const Json& path_item, const Json& operation, HttpMethod method,
                             const std::string& path, const std::string& path_base, SchemaMemo& memo) {
    ResolvedEndpoint endpoint;
    memo.start_endpoint();
    const std::string base = server_base_of(operation).value_or(path_base);
    endpoint.request.name = request_name(operation, method, path);
    endpoint.request.protocol = schema::Protocol::Http;
    endpoint.request.method = method;
    endpoint.request.url = template_url(base, path);
    add_parameters(document, list_member(path_item, "parameters"), endpoint.request, endpoint.parameters, 0);
    add_parameters(document, list_member(operation, "parameters"), endpoint.request, endpoint.parameters,
                   endpoint.parameters.size());
    if (memo.swagger_2) add_request_body_2_0(document, path_item, operation, endpoint, memo);
    else add_request_body(document, operation, endpoint, memo);
    endpoint.path = path;
    endpoint.tag = first_tag(operation);
    endpoint.summary = non_empty_text(operation, "summary");
    endpoint.description = non_empty_text(operation, "description");
    endpoint.responses = responses_of(document, operation, memo);
    endpoint.deprecated = bool_member(operation, "deprecated");
    const Json* own_internal = member(operation, "x-internal");
    endpoint.internal = (own_internal && own_internal->is_boolean() && own_internal->get<bool>()) ||
                        bool_member(path_item, "x-internal");
    endpoint.cut = memo.endpoint_cut;
    return endpoint;
}

// Multi-file documents come out of bundling with path items that are only a local reference;
// one level is followed so that they still give endpoints.
const Json& path_item_of(const Json& document, const Json& item) {
    if (!item.is_object() || item.size() != 1) return item;
    auto reference = text_member(item, "$ref");
    if (!reference) return item;
    const Json* target = find_ref(document, *reference);
    return target ? *target : item;
}

bool from_openapi_3_1(const Json& document) {
    auto version = text_member(document, "openapi");
    if (!version || !version->starts_with("3.")) return false;
    const std::string_view minor = version->substr(2, version->find('.', 2) - 2);
    return !minor.empty() && minor != "0" && std::all_of(minor.begin(), minor.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<TagDoc> tags_of(const Json& document) {
    std::vector<TagDoc> out;
    const Json* tags = list_member(document, "tags");
    if (!tags) return out;
    for (const Json& tag : *tags) {
        auto name = text_member(tag, "name");
        if (!name) continue;
        out.push_back(TagDoc{std::string(*name), non_empty_text(tag, "description")});
    }
    return out;
}

}  // namespace

namespace {

EngineResult<ResolvedSpec> resolve(const Json& document, std::shared_ptr<const Json> kept) {
    const Json* paths = object_member(document, "paths");
    if (!paths && !paths_optional(document)) return EngineError(EngineError::Spec{"document has no `paths` object"});
    const std::string root_base = server_base_of(document).value_or("{{baseUrl}}");
    ResolvedSpec spec;
    const RefIndex index(document);
    SchemaMemo memo(document);
    memo.kept_document = std::move(kept);
    auto swagger = text_member(document, "swagger");
    memo.swagger_2 = swagger && swagger->starts_with("2.");
    static const Json no_paths = Json::object();
    for (const auto& [path, item] : (paths ? *paths : no_paths).items()) {
        const Json& path_item = path_item_of(document, item);
        const std::string path_base = server_base_of(path_item).value_or(root_base);
        for (const auto& [method_name, method] : operation_methods) {
            const Json* operation = member(path_item, method_name);
            if (!operation) continue;
            // Multi-file documents give whole operations by reference.
            if (const Json* target = resolved(document, *operation)) operation = target;
            spec.endpoints.push_back(endpoint_of(document, path_item, *operation, method, path, path_base, memo));
        }
    }
    spec.tags = tags_of(document);
    spec.servers = servers(document);
    return spec;
}

}  // namespace

bool paths_optional(const Json& document) {
    return !member(document, "paths") && from_openapi_3_1(document) &&
           (object_member(document, "components") || object_member(document, "webhooks"));
}

EngineResult<ResolvedSpec> resolve_spec_document(const Json& document) { return resolve(document, nullptr); }

EngineResult<ResolvedSpec> resolve_spec_document(std::shared_ptr<const Json> document) {
    const Json& read = *document;
    return resolve(read, std::move(document));
}

}  // namespace morvane::engine::spec
