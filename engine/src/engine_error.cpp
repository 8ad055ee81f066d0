/*
 * Turns an engine error into one readable line. display visits the alternative the error holds and
 * puts a fixed phrase for its kind around the text it carries. An unresolved variable also gets a
 * hint, which unresolved_hint picks from the place where the variable was used.
 */
#include <morvane/engine/engine_error.hpp>

#include <fmt/format.h>

namespace morvane::engine {

namespace {

// Inheriting from several lambdas and exposing every operator() makes one visitor, where overload
// resolution picks the lambda for the held alternative.
template <class... Fs>
struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// The choice rests on the wording of location, so rewording it at a caller can silently switch the
// hint to the environment one.
std::string_view unresolved_hint(std::string_view location) {
    constexpr std::string_view earlier = "no earlier step produced it";
    if (location.find("chain node") != std::string_view::npos) return earlier;
    if (location.find("pipeline step") != std::string_view::npos) return earlier;
    // Matched only at the start: "node 3" counts, "in node 3" does not.
    if (location.starts_with("node ")) return earlier;
    return "not defined in the environment";
}

// std::visit needs a match for each alternative, so an error kind added without a lambda does not
// compile.
std::string EngineError::display() const {
    return std::visit(
        Overloaded{
            [](const Http& e) { return fmt::format("HTTP request failed: {}", e.message); },
            [](const NotImplemented& e) { return fmt::format("not implemented: {}", e.message); },
            [](const Pipeline& e) { return fmt::format("pipeline references unknown request: {}", e.message); },
            [](const Extraction& e) { return fmt::format("extraction failed: {}", e.message); },
            [](const Spec& e) { return fmt::format("spec resolution failed: {}", e.message); },
            [](const Import& e) { return fmt::format("import failed: {}", e.message); },
            [](const Auth& e) { return fmt::format("auth failed: {}", e.message); },
            [](const Body& e) { return fmt::format("body failed: {}", e.message); },
            [](const Grpc& e) { return fmt::format("gRPC failed: {}", e.message); },
            [](const Transport& e) { return fmt::format("transport setup failed: {}", e.message); },
            [](const Script& e) { return fmt::format("script failed: {}", e.message); },
            [](const Route& e) { return fmt::format("route matcher failed: {}", e.message); },
            [](const Graphql& e) { return fmt::format("GraphQL failed: {}", e.message); },
            [](const WebSocket& e) { return fmt::format("WebSocket failed: {}", e.message); },
            [](const Mcp& e) { return fmt::format("MCP failed: {}", e.message); },
            [](const Timeout& e) { return fmt::format("timed out: {}", e.message); },
            [](const UnresolvedVariable& e) {
                // fmt prints a doubled brace as one, so four become two and the fifth opens the
                // field: the name token shows as {{token}}.
                return fmt::format("unresolved variable {{{{{}}}}} in {} \u2014 {}", e.name, e.location,
                                   unresolved_hint(e.location));
            },
            [](const Untrusted& e) {
                return fmt::format("Held until you trust this project: {}. Nothing was sent. Trust the project in "
                                   "Settings \u203a Security to run its code.",
                                   e.held);
            },
        },
        variant_);
}

}  // namespace morvane::engine
