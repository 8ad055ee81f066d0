/*
 * Fills variables into a copy of a request, so the caller's own request stays as it was. One
 * Resolver carries the variables and the first error through a fixed run of steps: URL, query,
 * headers, body, then the gRPC, GraphQL and MCP parts. Once it holds an error the later fills do
 * nothing, and resolve returns that error in place of the copy.
 */
#include <morvane/engine/resolve.hpp>

#include <string>

#include <fmt/format.h>

#include <morvane/engine/substitute.hpp>

namespace morvane::engine {

namespace {

struct Resolver {
    const schema::TextMap& variables;
    bool strict;
    std::optional<EngineError> error;

    template <class Location>
    void fill(std::string& text, Location&& location) {
        // The first failure wins; later fields are not even looked at.
        if (error) return;
        auto result = substitute_checked(text, variables, strict, std::forward<Location>(location));
        if (result) {
            text = std::move(result).value();
        } else {
            error = std::move(result).error();
        }
    }

    template <class Location>
    void fill(std::optional<std::string>& text, Location&& location) {
        // An absent field stays absent instead of becoming an empty string.
        if (text) fill(*text, std::forward<Location>(location));
    }
};

}  // namespace

EngineResult<schema::Request> resolve(const schema::Request& request, const schema::Environment& env, bool strict) {
    schema::Request out = request;
    Resolver r{env.variables, strict, std::nullopt};
    r.fill(out.url, [] { return std::string("url"); });
    // Only the value is filled; the key stays as written and goes into the location text.
    for (auto& [key, value] : out.query) r.fill(value, [&] { return fmt::format("query {}", key); });
    for (auto& [name, value] : out.headers) r.fill(value, [&] { return fmt::format("header {}", name); });
    if (out.body) {
        r.fill(out.body->content, [] { return std::string("body"); });
        r.fill(out.body->filePath, [] { return std::string("body file path"); });
        for (auto& part : out.body->parts) {
            // Passed as an lvalue, so forwarding does not use it up between the three fills.
            auto location = [&] { return fmt::format("body part {}", part.name); };
            r.fill(part.value, location);
            r.fill(part.filePath, location);
            r.fill(part.fileName, location);
        }
    }
    if (out.grpc) {
        r.fill(out.grpc->message, [] { return std::string("grpc message"); });
        // Locations count from 1: messages[0] is "grpc message 1".
        for (std::size_t i = 0; i < out.grpc->messages.size(); ++i) {
            r.fill(out.grpc->messages[i], [&] { return fmt::format("grpc message {}", i + 1); });
        }
    }
    if (out.graphql) {
        r.fill(out.graphql->query, [] { return std::string("graphql query"); });
        r.fill(out.graphql->variables, [] { return std::string("graphql variables"); });
    }
    if (out.mcp) {
        r.fill(out.mcp->tool, [] { return std::string("mcp tool"); });
        r.fill(out.mcp->arguments, [] { return std::string("mcp arguments"); });
    }
    if (r.error) return std::move(*r.error);
    return out;
}

schema::Environment with_vars(const schema::Environment& env, const schema::TextMap& vars) {
    schema::Environment out = env;
    // On a shared name vars wins: {a:1} with {a:2, b:3} gives {a:2, b:3}.
    for (const auto& [name, value] : vars) out.variables.insert_or_assign(name, value);
    return out;
}

}  // namespace morvane::engine
