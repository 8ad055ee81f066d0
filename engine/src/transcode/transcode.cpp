/*
 * Rewrites a unary gRPC request as the REST call its google.api.http annotation describes.
 * transcode_request finds the method in the pool, takes its first binding, fills the path template
 * from the JSON message and then places the remaining fields in the query, the body or both, as
 * the binding says. The list bound carries the field paths already placed, so that remove_path and
 * collect_query leave them out. Failures come back as Route errors, and the result is a changed
 * copy of the request passed in.
 */
#include <morvane/engine/transcode/transcode.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

#include "protocol/grpc/internal.hpp"

namespace morvane::engine::transcode {

namespace {

using schema::Json;

EngineError route_error(std::string message) { return EngineError(EngineError::Route{std::move(message)}); }

// The parts are views into path, which must outlive them. There is at least one part, even for an
// empty path, and remove_path relies on that when it calls back().
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t dot = path.find('.');
        parts.push_back(path.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        path.remove_prefix(dot + 1);
    }
}

// Gives nullptr when a step is absent or its parent is not an object; a member whose value is JSON
// null is still found. The pointer leads into message.
const Json* lookup(const Json& message, std::string_view path) {
    const Json* current = &message;
    for (std::string_view part : split_path(path)) {
        if (!current->is_object()) return nullptr;
        auto found = current->find(std::string(part));
        if (found == current->end()) return nullptr;
        current = &*found;
    }
    return current;
}

// Removal moves the object's last member into the removed member's place.
void remove_path(Json& message, std::string_view path) {
    const std::vector<std::string_view> parts = split_path(path);
    Json* current = &message;
    // Walks to the parent of the last part; a missing step on the way means there is nothing to
    // remove.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!current->is_object()) return;
        auto found = current->find(std::string(parts[i]));
        if (found == current->end()) return;
        current = &*found;
    }
    if (!current->is_object()) return;
    const std::string last(parts.back());
    if (!current->contains(last)) return;
    Json rebuilt = Json::object();
    auto items = current->items();
    std::vector<std::pair<std::string, Json>> members;
    for (auto it = items.begin(); it != items.end(); ++it) members.emplace_back(it.key(), it.value());
    const auto removed = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == last; });
    // Taking a from a, b, c leaves c, b. The test spares the last member a move onto itself.
    if (removed != members.end() - 1) *removed = std::move(members.back());
    members.pop_back();
    for (auto& [name, value] : members) rebuilt[name] = std::move(value);
    *current = std::move(rebuilt);
}

std::optional<std::string> scalar_to_string(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    // Null, arrays and objects have no plain text; that is an error for a path field and means no
    // parameter in a query.
    return std::nullopt;
}

std::string percent_encode(std::string_view text) {
    static constexpr std::string_view reserved = " \"#%/<>?\\^`{|}";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Works byte by byte, so é becomes %C3%A9, and / becomes %2F so that a value stays within
        // its path segment.
        if (byte < 0x20 || byte >= 0x7f || reserved.find(c) != std::string_view::npos) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

void collect_query(const Json& message, const std::vector<std::string>& excluded, schema::TextMap& query) {
    if (!message.is_object()) return;
    auto is_excluded = [&](const std::string& name) {
        return std::find(excluded.begin(), excluded.end(), name) != excluded.end();
    };
    for (auto it = message.begin(); it != message.end(); ++it) {
        if (is_excluded(it.key())) continue;
        if (!it.value().is_object()) {
            if (auto text = scalar_to_string(it.value())) query[it.key()] = *text;
            continue;
        }
        // One level of nesting is flattened: {"a":{"b":1}} gives a.b=1. An object or array further
        // down yields no text and so no parameter.
        for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
            const std::string dotted = it.key() + "." + inner.key();
            if (is_excluded(dotted)) continue;
            if (auto text = scalar_to_string(inner.value())) query[dotted] = *text;
        }
    }
}

EngineResult<schema::HttpMethod> verb_to_method(const std::string& verb) {
    static constexpr std::pair<std::string_view, schema::HttpMethod> verbs[] = {
        {"GET", schema::HttpMethod::Get},     {"PUT", schema::HttpMethod::Put},
        {"POST", schema::HttpMethod::Post},   {"PATCH", schema::HttpMethod::Patch},
        {"DELETE", schema::HttpMethod::Delete}};
    for (const auto& [name, method] : verbs) {
        // The match is case-sensitive; a custom verb in the annotation ends in the error below.
        if (verb == name) return method;
    }
    return route_error(fmt::format("transcode: custom verb '{}' is not supported", verb));
}

}  // namespace

std::string grpc_origin(std::string_view url) {
    // Trailing slashes go because the template path added later brings its own leading one.
    std::string_view trimmed = trim(url);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (trimmed.starts_with("grpcs://")) return "https://" + std::string(trimmed.substr(8));
    if (trimmed.starts_with("grpc://")) return "http://" + std::string(trimmed.substr(7));
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
    // A bare host and port is taken as plaintext HTTP.
    return "http://" + std::string(trimmed);
}

EngineResult<schema::Request> transcode_request(const schema::Request& request,
                                                const protocol::grpc::PoolPtr& pool) {
    if (!request.grpc) return route_error("transcode: not a gRPC request");
    const schema::GrpcCall& call = *request.grpc;
    const auto* service = pool->pool->FindServiceByName(call.service);
    if (!service) return route_error(fmt::format("transcode: service '{}' not in proto", call.service));
    const google::protobuf::MethodDescriptor* method = service->FindMethodByName(call.method);
    if (!method) return route_error(fmt::format("transcode: method '{}' not in proto", call.method));
    if (method->client_streaming() || method->server_streaming()) {
        return route_error(fmt::format("transcode: '{}' is a streaming method — only unary methods transcode to REST",
                                       call.method));
    }
    const std::vector<HttpBinding> bindings = protocol::grpc::method_bindings(*method);
    if (bindings.empty()) {
        return route_error(fmt::format("transcode: '{}' has no google.api.http annotation", call.method));
    }
    const HttpBinding& binding = bindings.front();
    Json message = Json::object();
    // A missing or blank message counts as an empty object, which is enough for a template without
    // path fields.
    if (call.message && !trim(*call.message).empty()) {
        auto parsed = schema::parse_json_text(*call.message, "");
        if (!parsed) return route_error(fmt::format("transcode: invalid message JSON: {}", parsed.error().message));
        message = std::move(*parsed);
    }

    std::string path;
    std::vector<std::string> bound;
    // rest looks into binding.path, which bindings keeps alive. Each round copies the literal text
    // before a brace and then the encoded value: /v1/users/{id} with the id "a b" becomes
    // /v1/users/a%20b.
    std::string_view rest = binding.path;
    while (true) {
        const std::size_t open = rest.find('{');
        path += rest.substr(0, open);
        if (open == std::string_view::npos) break;
        const std::size_t close = rest.find('}', open);
        if (close == std::string_view::npos) {
            return route_error(fmt::format("transcode: unbalanced '{{' in template '{}'", binding.path));
        }
        const std::string field(rest.substr(open + 1, close - open - 1));
        const Json* value = lookup(message, field);
        if (!value) {
            return route_error(fmt::format("transcode: message is missing path field '{}' for template '{}'", field,
                                           binding.path));
        }
        std::optional<std::string> text = scalar_to_string(*value);
        if (!text) return route_error(fmt::format("transcode: path field '{}' is not a scalar", field));
        path += percent_encode(*text);
        bound.push_back(field);
        rest.remove_prefix(close + 1);
    }

    auto verb = verb_to_method(binding.verb);
    if (!verb) return std::move(verb).error();
    // Starting from a copy keeps the request's other settings, including query parameters, which a
    // message field of the same name overwrites.
    schema::Request out = request;
    out.protocol = schema::Protocol::Http;
    out.method = verb.value();
    out.grpc.reset();
    out.body.reset();
    if (!binding.body) {
        collect_query(message, bound, out.query);
    } else if (*binding.body == "*") {
        // With * the whole message less the path fields is the body, and no field goes to the
        // query.
        Json copy = message;
        if (copy.is_object()) {
            for (const std::string& field : bound) remove_path(copy, field);
        }
        out.body = schema::Body::text("application/json", copy.dump());
    } else {
        // A named field becomes the body, or the text null when it is absent, and joins bound so
        // that the query does not repeat it.
        const Json* value = lookup(message, *binding.body);
        out.body = schema::Body::text("application/json", value ? value->dump() : "null");
        bound.push_back(*binding.body);
        collect_query(message, bound, out.query);
    }
    out.url = grpc_origin(request.url) + path;
    return out;
}

}  // namespace morvane::engine::transcode
