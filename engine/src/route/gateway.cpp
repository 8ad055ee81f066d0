/*
 * Turns Kong and Envoy gateway configurations into a list of routes and upstream names, and hands
 * Nginx text to parse_nginx. parse_gateway picks the parser by the matcher's kind. The Kong and
 * Envoy parsers read the text as a YAML tree and look values up through small helpers that return
 * null for a missing or wrongly typed member, so unusable entries are passed over while unreadable
 * text or an empty result is an error. Regex rewrites are reduced to prefix rewrites where the
 * pattern allows it.
 */
#include <morvane/engine/route/gateway.hpp>
#include <morvane/engine/route/nginx.hpp>
#include <morvane/engine/text.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace morvane::engine::route {

using schema::YamlValue;

namespace {

EngineError route_error(std::string message) { return EngineError(EngineError::Route{std::move(message)}); }

// Tags play no part in gateway configurations; read through them.
const YamlValue& plain(const YamlValue& value) {
    // Loops because a tagged value may itself wrap another tagged one.
    const YamlValue* v = &value;
    while (v->kind() == YamlValue::Kind::Tagged) v = &v->tagged_value();
    return *v;
}

// Null stands for both "not a mapping" and "no such key". A found value comes back with its tags
// removed, so callers can test its kind directly. It is borrowed from the tree and must not
// outlive it.
const YamlValue* member(const YamlValue& object, std::string_view key) {
    const YamlValue& o = plain(object);
    if (!o.is_mapping()) return nullptr;
    const YamlValue* found = o.find(key);
    return found ? &plain(*found) : nullptr;
}

const std::string* string_member(const YamlValue& object, std::string_view key) {
    const YamlValue* found = member(object, key);
    return found && found->is_string() ? &found->as_string() : nullptr;
}

const std::vector<YamlValue>* array_member(const YamlValue& object, std::string_view key) {
    const YamlValue* found = member(object, key);
    return found && found->is_sequence() ? &found->items() : nullptr;
}

// Keeps names in the order first seen; a repeated name changes nothing.
void append_unique(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Removes "$1", "${1}", "$1}" ... and "\1" references.
std::string remove_capture_references(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$') {
            std::size_t j = i + 1;
            if (j < text.size() && text[j] == '{') ++j;
            const std::size_t digits = j;
            while (j < text.size() && is_ascii_digit(text[j])) ++j;
            // Without digits this is no reference, so "$x" or "${name}" is copied as ordinary
            // text, while "/v2/${1}" becomes "/v2/".
            if (j > digits) {
                if (j < text.size() && text[j] == '}') ++j;
                i = j;
                continue;
            }
        } else if (text[i] == '\\') {
            std::size_t j = i + 1;
            while (j < text.size() && is_ascii_digit(text[j])) ++j;
            if (j > i + 1) {
                i = j;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

// Drops all trailing slashes, so "/api//" becomes "/api". The size check comes first so that a
// lone "/" is kept.
std::string trim_trailing_slash(std::string_view text) {
    if (text.size() <= 1) return std::string(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// Adds a slash only when rest does not bring its own: "/api/" with "v1" and "/api" with "/v1" both
// give "/api/v1". Two empty parts give "/", as does a base of "/" with nothing after it.
std::string join_paths(std::string_view base, std::string_view rest) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty() && rest.empty()) return "/";
    if (rest.empty()) return std::string(base);
    if (rest.front() == '/') return fmt::format("{}{}", base, rest);
    return fmt::format("{}/{}", base, rest);
}

// Cuts at the first "?"; later ones belong to the query. No "?" gives nullopt, whereas "/a?" gives
// an empty query, so the two can be told apart.
std::pair<std::string, std::optional<std::string>> split_query(std::string_view text) {
    const std::size_t q = text.find('?');
    if (q == std::string_view::npos) return {std::string(text), std::nullopt};
    return {std::string(text.substr(0, q)), std::string(text.substr(q + 1))};
}

SplitUrl split_url(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        auto [path, query] = split_query(url);
        return {"", std::move(path), std::move(query)};
    }
    // Searching past the three characters of "://" keeps its own slashes from being taken for the
    // start of the path.
    const std::size_t slash = url.find('/', scheme + 3);
    if (slash != std::string_view::npos) {
        auto [path, query] = split_query(url.substr(slash));
        return {std::string(url.substr(0, slash)), std::move(path), std::move(query)};
    }
    auto [authority, query] = split_query(url.substr(scheme + 3));
    return {fmt::format("{}{}", url.substr(0, scheme + 3), authority), "/", std::move(query)};
}

// Tries to express a regex rewrite as a plain prefix swap. The anchors go, the text before the
// first group becomes the prefix, and the substitution without its capture references becomes the
// replacement: "^/api/(.*)$" with "/v1/$1" gives "/api" and "/v1". Nullopt tells the caller to
// treat the pattern as a regex.
std::optional<std::pair<std::string, std::string>> normalize_regex(std::string_view pattern,
                                                                   std::string_view substitution) {
    while (!pattern.empty() && pattern.front() == '^') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == '$') pattern.remove_suffix(1);
    const std::size_t open = pattern.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = pattern.substr(0, open);
    // A special character here means the prefix is not literal text. "/v[0-9]/(.*)" is refused,
    // and so is "/v1.0/(.*)" because of its dot.
    if (prefix.find_first_of("[]()\\*+?.$^|") != std::string_view::npos) return std::nullopt;
    const std::string replacement = remove_capture_references(substitution);
    if (replacement.find_first_of("\\()") != std::string::npos) return std::nullopt;
    return std::pair{trim_trailing_slash(prefix), trim_trailing_slash(replacement)};
}

// Adds one prefix route per path, all to the same upstream. With service path "/v1" and route path
// "/orders/", stripping rewrites "/orders" to "/v1"; without stripping the rewrite is
// "/v1/orders".
void push_kong_routes(const YamlValue& route, const std::string& upstream, const std::string& service_path,
                      std::vector<GatewayRoute>& routes) {
    const YamlValue* strip = member(route, "strip_path");
    // Stripping is the default, also when the member is present but not a boolean.
    const bool strip_path = strip && strip->kind() == YamlValue::Kind::Bool ? strip->as_bool() : true;
    std::vector<std::string> paths;
    if (const auto* listed = array_member(route, "paths")) {
        for (const YamlValue& p : *listed)
            if (plain(p).is_string()) paths.push_back(plain(p).as_string());
    }
    // A route without usable paths still yields one route, matching from the root.
    if (paths.empty()) paths.emplace_back("/");
    for (const std::string& path : paths) {
        std::string trimmed = trim_trailing_slash(path);
        // Must be worked out before trimmed is moved into the route below.
        std::string rewrite = strip_path ? service_path : join_paths(service_path, trimmed);
        routes.push_back({PathMatch::Prefix, std::move(trimmed), upstream, PrefixRewrite{std::move(rewrite)}});
    }
}

// Reads services with their nested routes first, then the top-level routes that refer to a
// service. A service without routes is enough for success, since its name counts as an upstream.
EngineResult<ParsedGateway> parse_kong(std::string_view text) {
    auto tree = schema::parse_yaml_tree(text);
    if (!tree) return route_error(fmt::format("kong: invalid YAML/JSON: {}", tree.error().message));
    const YamlValue& root = plain(*tree);
    ParsedGateway gateway;
    if (const auto* services = array_member(root, "services")) {
        for (const YamlValue& service : *services) {
            const std::string* name = string_member(service, "name");
            // The name identifies the upstream, so a nameless service is dropped together with its
            // nested routes.
            if (!name) continue;
            gateway.upstreams.push_back(*name);
            std::optional<std::string> base;
            // A url takes precedence; host, protocol, port and path are read only without one.
            if (const std::string* url = string_member(service, "url")) {
                base = *url;
            } else if (const std::string* host = string_member(service, "host")) {
                const std::string* protocol = string_member(service, "protocol");
                const YamlValue* port = member(service, "port");
                const std::string* path = string_member(service, "path");
                std::string port_text;
                if (port && port->kind() == YamlValue::Kind::Number &&
                    port->number_type() == YamlValue::NumberType::PosInt)
                    port_text = fmt::format(":{}", port->as_pos_int());
                base = fmt::format("{}://{}{}{}", protocol ? *protocol : "http", *host, port_text, path ? *path : "");
            }
            std::string service_path;
            if (base) {
                const std::string path = split_url(*base).path;
                // A bare root counts as no path, so a stripped route gets an empty rewrite here,
                // not "/".
                service_path = path == "/" ? "" : trim_trailing_slash(path);
            }
            if (const auto* own = array_member(service, "routes"))
                for (const YamlValue& route : *own) push_kong_routes(route, *name, service_path, gateway.routes);
        }
    }
    if (const auto* routes = array_member(root, "routes")) {
        for (const YamlValue& route : *routes) {
            // The service may be given as a plain string or as a mapping with a name; a route with
            // neither is skipped.
            const YamlValue* service = member(route, "service");
            if (!service) continue;
            std::string name;
            if (service->is_string()) {
                name = service->as_string();
            } else if (const std::string* named = string_member(*service, "name")) {
                name = *named;
            } else {
                continue;
            }
            // The services loop may have listed this name already.
            append_unique(gateway.upstreams, name);
            push_kong_routes(route, name, "", gateway.routes);
        }
    }
    if (gateway.routes.empty() && gateway.upstreams.empty())
        return route_error("kong: no services/routes found in config");
    return gateway;
}

namespace {

// Turns one route element into at most one GatewayRoute. Elements lacking a match, an action or a
// cluster name add nothing.
void read_envoy_route(const YamlValue& element, std::vector<GatewayRoute>& routes) {
    const YamlValue* match = member(element, "match");
    const YamlValue* action = member(element, "route");
    if (!match || !action) return;
    const std::string* cluster = string_member(*action, "cluster");
    if (!cluster) return;
    // A regex rewrite is handled before the match is looked at, and the route's path then comes
    // from the rewrite pattern.
    if (const YamlValue* regex_rewrite = member(*action, "regex_rewrite")) {
        const YamlValue* pattern_object = member(*regex_rewrite, "pattern");
        const std::string* regex = pattern_object ? string_member(*pattern_object, "regex") : nullptr;
        const std::string* substitution = string_member(*regex_rewrite, "substitution");
        const std::string pattern = regex ? *regex : "";
        const std::string sub = substitution ? *substitution : "";
        // "^/api/(.*)$" with "/v2/\1" becomes prefix "/api" rewritten to "/v2"; a pattern that
        // cannot be reduced is kept whole as a regex route.
        if (auto normal = normalize_regex(pattern, sub)) {
            routes.push_back({PathMatch::Prefix, normal->first, *cluster, PrefixRewrite{normal->second}});
        } else {
            routes.push_back({PathMatch::Regex, pattern, *cluster, RegexRewrite{pattern, sub}});
        }
        return;
    }
    GatewayRoute route{PathMatch::Prefix, "", *cluster, PrefixRewrite{}};
    // Without a prefix_rewrite the route is rewritten to its own path, which leaves that part
    // unchanged. It stays empty for a match kept as a regex.
    std::string default_rewrite;
    if (const std::string* prefix = string_member(*match, "prefix")) {
        route.path = trim_trailing_slash(*prefix);
        default_rewrite = route.path;
    } else if (const std::string* path = string_member(*match, "path")) {
        route.kind = PathMatch::Exact;
        route.path = *path;
        default_rewrite = *path;
    } else if (const YamlValue* safe = member(*match, "safe_regex"); safe && string_member(*safe, "regex")) {
        const std::string& regex = *string_member(*safe, "regex");
        // The "$1" is there only to satisfy the call: it reduces to an empty replacement, and just
        // the prefix is used. "/api/(.*)" gives "/api".
        if (auto normal = normalize_regex(regex, "$1")) {
            route.path = normal->first;
            default_rewrite = normal->first;
        } else {
            route.kind = PathMatch::Regex;
            route.path = regex;
        }
    } else {
        return;
    }
    const std::string* prefix_rewrite = string_member(*action, "prefix_rewrite");
    route.rewrite = PrefixRewrite{prefix_rewrite ? trim_trailing_slash(*prefix_rewrite) : default_rewrite};
    routes.push_back(std::move(route));
}

}  // namespace

// Walks the whole tree, because virtual_hosts is accepted at any depth. A node's own hosts are
// read before the walk goes deeper, which sets the order of the routes.
void collect_envoy_routes(const YamlValue& tree, std::vector<GatewayRoute>& routes) {
    const YamlValue& node = plain(tree);
    if (node.is_sequence()) {
        for (const YamlValue& item : node.items()) collect_envoy_routes(item, routes);
    } else if (node.is_mapping()) {
        if (const auto* hosts = array_member(node, "virtual_hosts")) {
            for (const YamlValue& host : *hosts)
                if (const auto* listed = array_member(host, "routes"))
                    for (const YamlValue& element : *listed) read_envoy_route(element, routes);
        }
        for (const auto& entry : node.entries()) collect_envoy_routes(entry.value, routes);
    }
}

// The same walk for "clusters" lists at any depth. Nameless clusters are passed over and repeated
// names are kept once.
void collect_envoy_clusters(const YamlValue& tree, std::vector<std::string>& names) {
    const YamlValue& node = plain(tree);
    if (node.is_sequence()) {
        for (const YamlValue& item : node.items()) collect_envoy_clusters(item, names);
    } else if (node.is_mapping()) {
        if (const auto* clusters = array_member(node, "clusters")) {
            for (const YamlValue& cluster : *clusters)
                if (const std::string* name = string_member(cluster, "name")) append_unique(names, *name);
        }
        for (const auto& entry : node.entries()) collect_envoy_clusters(entry.value, names);
    }
}

// Searches the tree for an http_filters list with a gRPC-JSON transcoder and stops at the first
// hit. The filter's name or the type in its typed_config is enough. Both are compared by
// substring, so a full name such as "envoy.filters.http.grpc_json_transcoder" matches.
bool envoy_has_transcoder(const YamlValue& tree) {
    const YamlValue& node = plain(tree);
    if (node.is_sequence()) {
        return std::any_of(node.items().begin(), node.items().end(),
                           [](const YamlValue& item) { return envoy_has_transcoder(item); });
    }
    if (!node.is_mapping()) return false;
    if (const auto* filters = array_member(node, "http_filters")) {
        for (const YamlValue& filter : *filters) {
            const std::string* name = string_member(filter, "name");
            if (name && name->find("grpc_json_transcoder") != std::string::npos) return true;
            const YamlValue* typed = member(filter, "typed_config");
            const std::string* type = typed ? string_member(*typed, "@type") : nullptr;
            if (type && type->find("GrpcJsonTranscoder") != std::string::npos) return true;
        }
    }
    return std::any_of(node.entries().begin(), node.entries().end(),
                       [](const auto& entry) { return envoy_has_transcoder(entry.value); });
}

EngineResult<ParsedGateway> parse_envoy(std::string_view text) {
    auto tree = schema::parse_yaml_tree(text);
    if (!tree) return route_error(fmt::format("envoy: invalid YAML/JSON: {}", tree.error().message));
    ParsedGateway gateway;
    collect_envoy_routes(*tree, gateway.routes);
    collect_envoy_clusters(*tree, gateway.upstreams);
    // Runs after the declared clusters are collected, so those come first and a cluster that only
    // a route mentions is still listed.
    for (const GatewayRoute& route : gateway.routes) append_unique(gateway.upstreams, route.upstream);
    // Clusters alone are not enough here, unlike services in parse_kong.
    if (gateway.routes.empty()) return route_error("envoy: no virtual_hosts routes found in config");
    gateway.transcodes = envoy_has_transcoder(*tree);
    return gateway;
}

EngineResult<ParsedGateway> parse_gateway(const schema::RouteMatcher& matcher) {
    switch (matcher.kind) {
        case schema::RouteMatcherKind::Kong: return parse_kong(matcher.config);
        case schema::RouteMatcherKind::Nginx: return parse_nginx(matcher.config);
        case schema::RouteMatcherKind::Envoy: return parse_envoy(matcher.config);
    }
    // Reached only for a kind that matches none of the cases; it is then read as Kong.
    return parse_kong(matcher.config);
}

bool gateway_transcodes(const schema::RouteMatcher& matcher) {
    // An explicit true settles the answer without parsing. Otherwise the configuration decides,
    // and one that fails to parse counts as not transcoding.
    if (matcher.transcodes == true) return true;
    auto parsed = parse_gateway(matcher);
    return parsed && parsed->transcodes;
}

}  // namespace morvane::engine::route
