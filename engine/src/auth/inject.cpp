/*
 * Chooses where a request's token is placed, checks that choice against the request, and writes
 * the token into JSON bodies. choose_inject picks the placement, validate_inject refuses one that
 * cannot work, and inject_body fills in the template and sets the result at a dotted path. For
 * gRPC, GraphQL and MCP the edited text is the call's message, variables or arguments, not the
 * HTTP body. A body placement must pass validate_inject first, because inject_body takes the last
 * path piece without checking that there is one.
 */
#include <morvane/engine/auth/inject.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include <morvane/engine/substitute.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>

#include "auth/auth_error.hpp"

namespace morvane::engine::auth {

namespace {

using schema::InjectTarget;
using schema::Json;

// Splits at dots and drops empty pieces: "auth..token." gives "auth" and "token", and "." gives
// nothing. There is no escape, so a key that contains a dot cannot be addressed.
std::vector<std::string> path_pieces(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further dot, find gives npos and min turns it into the end of the text;
        // `start` then moves past the size and the loop ends.
        const std::size_t dot = std::min(path.find('.', start), path.size());
        if (dot > start) pieces.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
    return pieces;
}

std::string_view target_word(InjectTarget target) {
    switch (target) {
        case InjectTarget::Header: return "header";
        case InjectTarget::Query: return "query";
        case InjectTarget::Cookie: return "cookie";
        case InjectTarget::Body: return "body";
        case InjectTarget::Variable: return "variable";
    }
    return "header";
}

// Words the type so that it fits after "got" or "is" in the error messages.
std::string_view kind_of(const Json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    return "an object";
}

// A body whose kind is not set counts as neither, and so does a request without a body.
bool multipart_or_file(const schema::Request& request) {
    return request.body && request.body->kind &&
           (*request.body->kind == schema::BodyKind::Multipart || *request.body->kind == schema::BodyKind::File);
}

// The text an injection edits, created empty ("{}") where the protocol's block lacks it.
EngineResult<std::string*> injection_target(schema::Request& request) {
    // The pointer returned refers into `request`, so it is valid only while that block stays in
    // place. A missing call block is an error, because "{}" can stand in for absent arguments but
    // not for the call itself.
    switch (request.protocol) {
        case schema::Protocol::Grpc:
            if (!request.grpc) return auth_error(fmt::format("request '{}' is gRPC but has no grpc call to inject into", request.name));
            if (!request.grpc->message) request.grpc->message = "{}";
            return &*request.grpc->message;
        case schema::Protocol::Graphql:
            if (!request.graphql)
                return auth_error(fmt::format("request '{}' is GraphQL but has no graphql call to inject into", request.name));
            if (!request.graphql->variables) request.graphql->variables = "{}";
            return &*request.graphql->variables;
        case schema::Protocol::Mcp:
            if (!request.mcp) return auth_error(fmt::format("request '{}' is MCP but has no mcp call to inject into", request.name));
            if (!request.mcp->arguments) request.mcp->arguments = "{}";
            return &*request.mcp->arguments;
        default: break;
    }
    // The remaining protocols use the plain body, and a request without one gains a JSON body
    // here.
    if (!request.body) request.body = schema::Body::text("application/json", "{}");
    if (multipart_or_file(request))
        return auth_error(fmt::format("request '{}' has a multipart/file body — cannot inject the token into it", request.name));
    return &request.body->content;
}

}  // namespace

// {{token}} is left as a placeholder here; inline auth's bearer scheme uses the same header and
// template.
schema::AuthInject default_inject() { return {InjectTarget::Header, "Authorization", "Bearer {{token}}"}; }

// The request's own setting beats the provider's, which beats the default. The chosen one is taken
// whole: fields it leaves blank are not filled from the next. `provider` may be null.
schema::AuthInject choose_inject(const schema::AuthRef& ref, const schema::AuthProvider* provider) {
    if (ref.inject) return *ref.inject;
    if (provider && provider->inject) return *provider->inject;
    return default_inject();
}

// Returns nullopt when the placement is acceptable. A variable placement needs no name and is
// accepted at once, whatever the protocol.
std::optional<EngineError> validate_inject(const schema::Request& request, const schema::AuthInject& inject,
                                           std::string_view provider) {
    if (inject.target == InjectTarget::Variable) return std::nullopt;
    const bool body = inject.target == InjectTarget::Body;
    // A body name such as "." is not blank but yields no path pieces, so it needs the second test.
    if (trim(inject.name).empty() || (body && path_pieces(inject.name).empty())) {
        return auth_error(fmt::format("auth provider '{}': the {} injection needs a name{}", provider,
                                      target_word(inject.target), body ? " (a JSON path such as `auth.token`)" : ""));
    }
    if (!body) return std::nullopt;
    // Has to be refused here: injection_target has no case of its own for WebSocket and would give
    // the session a new body.
    if (request.protocol == schema::Protocol::Websocket) {
        return auth_error(fmt::format("auth provider '{}' injects the token into the JSON body, but request '{}' is a "
                                      "WebSocket session with no body — use a header/query/cookie or `variable` target",
                                      provider, request.name));
    }
    if (multipart_or_file(request)) {
        return auth_error(fmt::format("auth provider '{}' injects the token into the JSON body, but request '{}' has a "
                                      "multipart/file body — use a header/query/cookie or `variable` target",
                                      provider, request.name));
    }
    return std::nullopt;
}

// Works on a parsed copy and replaces the text only at the very end, so an error on the way leaves
// existing content as it was. Returns nullopt on success, also when the body already had a value
// at the path.
std::optional<EngineError> inject_body(schema::Request& request, const schema::AuthInject& inject,
                                       const schema::Environment& env, bool strict) {
    // Done before the target is looked up, so a failed substitution returns before an empty "{}"
    // has been created in the request.
    auto value = substitute_checked(inject.templateText, env.variables, strict,
                                    [&] { return fmt::format("auth inject body {}", inject.name); });
    if (!value) return std::move(value).error();
    auto target = injection_target(request);
    if (!target) return std::move(target).error();
    std::string& text = *target.value();

    // Blank text is read as an empty object, so a body of mere whitespace can still take the
    // token.
    const std::string_view source = trim(text).empty() ? std::string_view("{}") : std::string_view(text);
    auto parsed = schema::parse_json_text(source, "");
    if (!parsed) {
        const std::string& reason = parsed.error().message;
        return auth_error(fmt::format("auth body injection needs a JSON body (request '{}', path '{}'): {}",
                                      request.name, inject.name,
                                      reason == schema::json_too_deep
                                          ? fmt::format("nesting deeper than {} levels", schema::max_json_nesting)
                                          : reason));
    }
    Json document = std::move(*parsed);
    if (!document.is_object()) {
        return auth_error(fmt::format("auth body injection needs a JSON object body (request '{}'), got {}",
                                      request.name, kind_of(document)));
    }

    const std::vector<std::string> pieces = path_pieces(inject.name);
    Json* current = &document;
    std::string walked;
    // Walks every piece but the last and creates the objects that are missing. With the path
    // "auth.token", {"user":1} becomes {"user":1,"auth":{"token":"..."}}. `walked` collects the
    // path so far, so that the error can name the exact member in the way.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        walked += (i ? "." : "") + pieces[i];
        if (!current->contains(pieces[i])) (*current)[pieces[i]] = Json::object();  // added last
        Json& member = (*current)[pieces[i]];
        // Only an object can be entered. An existing null, array or plain value is reported and
        // not overwritten, since it is the user's own data.
        if (!member.is_object()) {
            return auth_error(fmt::format("auth body injection: '{}' in request '{}' is {} — cannot set '{}' inside it",
                                          walked, request.name, kind_of(member), inject.name));
        }
        // `current` only moves downwards, so later insertions change the object it points at and
        // not the one that holds it, and the pointer stays valid.
        current = &member;
    }
    const std::string& last = pieces.back();
    // contains() looks at the key alone, so a value of null also counts as the body's own and is
    // kept.
    if (current->contains(last)) return std::nullopt;  // the body's own value wins, byte for byte
    (*current)[last] = std::move(value).value();
    // A body that had a line break is written back with two-space indentation, any other on one
    // line. Other spacing of the original is not preserved.
    text = text.find('\n') != std::string::npos ? document.dump(2) : document.dump();
    return std::nullopt;
}

}  // namespace morvane::engine::auth
