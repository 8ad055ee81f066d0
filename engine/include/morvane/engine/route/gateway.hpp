#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/route_matcher.hpp>
#include <morvane/schema/yaml.hpp>

namespace morvane::engine::route {

enum class PathMatch { Prefix, Exact, Regex };

// The gateway replaces the matched gateway-side prefix with `prefix`.
struct PrefixRewrite {
    std::string prefix;
    bool operator==(const PrefixRewrite&) const = default;
};
// A regular-expression rewrite that does not reduce to a prefix, so it cannot be inverted.
struct RegexRewrite {
    std::string pattern;
    std::string substitution;
    bool operator==(const RegexRewrite&) const = default;
};
using PathRewrite = std::variant<PrefixRewrite, RegexRewrite>;

struct GatewayRoute {
    PathMatch kind = PathMatch::Prefix;
    std::string path;
    std::string upstream;
    PathRewrite rewrite;
    bool operator==(const GatewayRoute&) const = default;
};

struct ParsedGateway {
    std::vector<GatewayRoute> routes;
    std::vector<std::string> upstreams;
    bool transcodes = false;
};

EngineResult<ParsedGateway> parse_gateway(const schema::RouteMatcher& matcher);
EngineResult<ParsedGateway> parse_kong(std::string_view text);
void push_kong_routes(const schema::YamlValue& route, const std::string& upstream, const std::string& service_path,
                      std::vector<GatewayRoute>& routes);
EngineResult<ParsedGateway> parse_envoy(std::string_view text);
void collect_envoy_routes(const schema::YamlValue& tree, std::vector<GatewayRoute>& routes);
void collect_envoy_clusters(const schema::YamlValue& tree, std::vector<std::string>& names);
bool envoy_has_transcoder(const schema::YamlValue& tree);
EngineResult<ParsedGateway> parse_nginx(std::string_view text);

// Whether gRPC requests through this matcher are transcoded; never fails.
bool gateway_transcodes(const schema::RouteMatcher& matcher);

// Reduces a rewrite "literal prefix, then a capture" to (prefix, replacement).
std::optional<std::pair<std::string, std::string>> normalize_regex(std::string_view pattern,
                                                                   std::string_view substitution);

std::string trim_trailing_slash(std::string_view text);
std::string join_paths(std::string_view base, std::string_view rest);
std::pair<std::string, std::optional<std::string>> split_query(std::string_view text);

struct SplitUrl {
    std::string origin;
    std::string path;
    std::optional<std::string> query;
};
SplitUrl split_url(std::string_view url);

}  // namespace morvane::engine::route
