/*
 * Checks how Kong, Envoy and nginx configurations are reduced to one common form: a list of
 * routes, the names of the upstreams, and whether the gateway transcodes. It starts with the path
 * and regex helpers, goes on to the parsers on inline text, and ends with configurations read from
 * disk. parse_gateway picks the parser by the matcher's kind, while parse_kong and parse_envoy are
 * also called directly. Routes and upstreams are compared as whole vectors, so their order is part
 * of what is checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <morvane/engine/route/gateway.hpp>

#include "support/alias_bomb.hpp"
#include "support/peers.hpp"

using namespace morvane;
using namespace morvane::engine::route;

namespace {

// Builds the most frequent expected route: a path prefix, the upstream it leads to, and the text
// that takes the place of the matched prefix.
GatewayRoute prefix(std::string path, std::string upstream, std::string rewrite) {
    return {PathMatch::Prefix, std::move(path), std::move(upstream), PrefixRewrite{std::move(rewrite)}};
}

}  // namespace

TEST(PathHelpers, TrimJoinAndSplit) {
    // A lone "/" is kept, but "//" loses both slashes and becomes empty, so callers can get an
    // empty path back.
    const std::pair<const char*, const char*> trims[] = {{"/", "/"}, {"", ""}, {"/api/", "/api"}, {"//", ""}, {"a", "a"}};
    for (const auto& [in, out] : trims) EXPECT_EQ(trim_trailing_slash(in), out) << in;

    // Exactly one slash ends up between the two parts, whichever side brings it. An empty rest
    // adds no trailing slash, so "/api//" gives "/api", and two empty parts give "/".
    const std::tuple<const char*, const char*, const char*> joins[] = {
        {"", "", "/"}, {"/api/", "/x", "/api/x"}, {"/api", "x", "/api/x"}, {"", "/x", "/x"}, {"/api//", "", "/api"}};
    for (const auto& [base, rest, out] : joins) EXPECT_EQ(join_paths(base, rest), out) << base << " + " << rest;

    const struct {
        const char* url;
        const char* origin;
        const char* path;
        std::optional<std::string> query;
    } urls[] = {
        {"http://h:1?x=1", "http://h:1", "/", "x=1"},
        {"https://h/a/b?", "https://h", "/a/b", ""},
        {"http://h", "http://h", "/", std::nullopt},
        {"/only/path?x", "", "/only/path", "x"},
    };
    for (const auto& c : urls) {
        const SplitUrl split = split_url(c.url);
        EXPECT_EQ(split.origin, c.origin) << c.url;
        EXPECT_EQ(split.path, c.path) << c.url;
        EXPECT_EQ(split.query, c.query) << c.url;
    }
}

TEST(NormalizeRegex, ReducesOnlyLiteralPrefixCaptures) {
    using Pair = std::pair<std::string, std::string>;
    // A pattern reduces when it is literal text followed by "/(.*)" and the replacement ends in
    // that capture, spelled \1, $1 or ${1}: "^/api/(.*)$" with "/next/\1" becomes the pair /api
    // and /next. An unescaped dot stops the reduction, since it matches any character, as do a
    // missing capture and a backslash or parentheses left in the replacement.
    const std::tuple<const char*, const char*, std::optional<Pair>> cases[] = {
        {"^/api/(.*)$", "/next/\\1", Pair{"/api", "/next"}},
        {"^^/api/(.*)$$", "/$1", Pair{"/api", "/"}},
        {"/v{2}/(.*)", "/x/${1}", Pair{"/v{2}", "/x"}},
        {"/a/(.*)", "/b/$1}/", Pair{"/a", "/b"}},
        {"^/api.beta/(.*)$", "/$1", std::nullopt},
        {"^/api/.*$", "/", std::nullopt},
        {"^/api/(.*)$", "/x\\y", std::nullopt},
        {"^/api/(.*)$", "/(x)", std::nullopt},
    };
    for (const auto& [pattern, substitution, expected] : cases)
        EXPECT_EQ(normalize_regex(pattern, substitution), expected) << pattern << " " << substitution;
}

TEST(Kong, ServicesAndRoutes) {
    const struct {
        const char* config;
        // The matched prefix is replaced by the service's own path, so /users/5 goes to /api/5.
        // With strip_path false the prefix has to survive, and the rewrite becomes /api/users. A
        // route without paths matches "/", and a path that is not a string is skipped.
        std::vector<GatewayRoute> routes;
        // Services are listed as declared, even two of the same name, and one without a name is
        // left out. A service known only from routes is added once, however many routes mention
        // it.
        std::vector<std::string> upstreams;
    } cases[] = {
        {"services:\n- name: users\n  url: http://u/api\n  routes:\n  - paths: [/users/]\n",
         {prefix("/users", "users", "/api")}, {"users"}},
        {"services:\n- name: users\n  url: http://u/api/\n  routes:\n  - paths: [/users/]\n    strip_path: false\n",
         {prefix("/users", "users", "/api/users")}, {"users"}},
        {"services:\n- name: s\n  host: h\n  port: 8080\n  routes:\n  - paths: [/a]\n", {prefix("/a", "s", "")}, {"s"}},
        {"services:\n- name: s\n  host: h\n  port: '8080'\n  path: /p\n  routes:\n  - {}\n", {prefix("/", "s", "/p")}, {"s"}},
        {"services:\n- name: s\n  url: http://h/\n  routes:\n  - paths: ['~/x/\\d+', 3]\n",
         {prefix("~/x/\\d+", "s", "")}, {"s"}},
        {"routes:\n- service: users\n  paths: [/a]\n- service: {name: users}\n  paths: [/b]\n- service: 7\n",
         {prefix("/a", "users", ""), prefix("/b", "users", "")}, {"users"}},
        {"services:\n- name: a\n- name: a\n- url: http://nameless\n", {}, {"a", "a"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_kong(c.config);
        ASSERT_TRUE(parsed) << c.config << parsed.error().display();
        EXPECT_EQ(parsed->routes, c.routes) << c.config;
        EXPECT_EQ(parsed->upstreams, c.upstreams) << c.config;
        EXPECT_FALSE(parsed->transcodes);
    }
}

TEST(GatewayErrors, NameTheKindAndTheReason) {
    // Each text is well formed but holds nothing to route, which counts as a failure and not as an
    // empty result. The messages below are matched by index, so both arrays must keep the same
    // order.
    const std::pair<schema::RouteMatcherKind, const char*> cases[] = {
        {schema::RouteMatcherKind::Kong, "plugins: []\n"},
        {schema::RouteMatcherKind::Envoy, "static_resources:\n  clusters:\n  - name: c\n"},
        {schema::RouteMatcherKind::Nginx, "server { listen 80; }"},
    };
    const char* messages[] = {"route matcher failed: kong: no services/routes found in config",
                              "route matcher failed: envoy: no virtual_hosts routes found in config",
                              "route matcher failed: nginx: no proxy_pass locations found in config"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto parsed = parse_gateway(schema::RouteMatcher{"m", cases[i].first, cases[i].second, {}, {}});
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().display(), messages[i]);
    }
    // The unclosed list is a syntax error for the two kinds whose configuration is YAML or JSON.
    // Only the start of the message is compared, since the parser's own description follows it.
    for (auto kind : {schema::RouteMatcherKind::Kong, schema::RouteMatcherKind::Envoy}) {
        auto parsed = parse_gateway(schema::RouteMatcher{"m", kind, "a: [b", {}, {}});
        ASSERT_FALSE(parsed);
        const std::string lead = kind == schema::RouteMatcherKind::Kong ? "route matcher failed: kong: invalid YAML/JSON: "
                                                                         : "route matcher failed: envoy: invalid YAML/JSON: ";
        EXPECT_EQ(parsed.error().display().substr(0, lead.size()), lead);
    }
}

TEST(GatewayErrors, AliasesThatExpandFarBeyondTheTextAreRefused) {
    // In such a text a few lines of aliases stand for an enormous structure. Parsing has to stop
    // at the repetition limit instead of expanding it, and both kinds report the same position
    // because they read the same text.
    const std::string config = engine::testing::alias_bomb("services");
    for (auto [kind, name] : {std::pair{schema::RouteMatcherKind::Kong, "kong"}, {schema::RouteMatcherKind::Envoy, "envoy"}}) {
        auto parsed = parse_gateway(schema::RouteMatcher{"m", kind, config, {}, {}});
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().display(), fmt::format("route matcher failed: {}: invalid YAML/JSON: repetition limit "
                                                        "exceeded at line 3 column 12",
                                                        name));
    }
}

TEST(Envoy, RoutesAtAnyDepthWithTheirRewrites) {
    // The routes lie under several levels of listeners and filters, and the parser has to find
    // them there. The last two entries, one without a usable match and one without a cluster, must
    // yield no route.
    const char* config = R"(
static_resources:
  listeners:
  - filter_chains:
    - filters:
      - typed_config:
          http_filters:
          - name: envoy.filters.http.grpc_json_transcoder
          route_config:
            virtual_hosts:
            - routes:
              - match: {prefix: /api/}
                route: {cluster: a, prefix_rewrite: /}
              - match: {prefix: /plain/}
                route: {cluster: a}
              - match: {prefix: /ignored}
                route:
                  cluster: b
                  regex_rewrite: {pattern: {regex: '^/api/(.*)$'}, substitution: '/next/\1'}
              - match: {prefix: /x}
                route:
                  cluster: b
                  regex_rewrite: {pattern: {regex: '^/api.beta/(.*)$'}, substitution: '/\1'}
              - match: {path: /status/}
                route: {cluster: c}
              - match: {safe_regex: {regex: '^/items/(\d+)$'}}
                route: {cluster: c}
              - match: {safe_regex: {regex: '^/v[0-9]/(.*)'}}
                route: {cluster: c}
              - match: {headers: []}
                route: {cluster: c}
              - match: {prefix: /nocluster}
                route: {}
  clusters:
  - name: b
  - name: z
)";
    auto parsed = parse_envoy(config);
    ASSERT_TRUE(parsed) << parsed.error().display();
    // The third route takes its prefix from the rewrite pattern: /api replaces the /ignored of its
    // match. The fourth pattern has an unescaped dot, so it stays a regex. An exact path keeps its
    // trailing slash, unlike a prefix. "^/items/(\d+)$" reduces to the prefix /items, while the
    // character class in "/v[0-9]" prevents that.
    const std::vector<GatewayRoute> expected = {
        prefix("/api", "a", "/"),
        prefix("/plain", "a", "/plain"),
        prefix("/api", "b", "/next"),
        {PathMatch::Regex, "^/api.beta/(.*)$", "b", RegexRewrite{"^/api.beta/(.*)$", "/\\1"}},
        {PathMatch::Exact, "/status/", "c", PrefixRewrite{"/status/"}},
        prefix("/items", "c", "/items"),
        {PathMatch::Regex, "^/v[0-9]/(.*)", "c", PrefixRewrite{""}},
    };
    EXPECT_EQ(parsed->routes, expected);
    // Declared clusters come first, including z, which no route uses; clusters known only from
    // routes follow in the order they are met.
    EXPECT_EQ(parsed->upstreams, (std::vector<std::string>{"b", "z", "a", "c"}));
    EXPECT_TRUE(parsed->transcodes);
}

TEST(Envoy, JsonTextAndTypedTranscoder) {
    // JSON goes through the same parser. The filter's name says nothing here, so the transcoder
    // has to be recognised by the type in its "@type" entry.
    const char* config = R"({"virtual_hosts": [{"routes": [{"match": {"prefix": "/grpc"}, "route": {"cluster": "g"}}]}],
        "http_filters": [{"name": "f", "typed_config": {"@type": "type.googleapis.com/x.GrpcJsonTranscoder"}}]})";
    auto parsed = parse_envoy(config);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->routes, std::vector<GatewayRoute>{prefix("/grpc", "g", "/grpc")});
    EXPECT_TRUE(parsed->transcodes);
}

TEST(GatewayTranscodes, FollowsTheMatcherThenTheConfiguration) {
    const char* transcoding =
        "virtual_hosts: [{routes: [{match: {prefix: /}, route: {cluster: g}}]}]\nhttp_filters: [{name: grpc_json_transcoder}]\n";
    // Either source is enough: a true flag holds even when the configuration cannot be parsed, and
    // a false flag does not cancel a transcoder found in it. Without a flag, a configuration that
    // fails to parse counts as not transcoding.
    const struct {
        const char* config;
        std::optional<bool> flag;
        bool expected;
    } cases[] = {
        {"not: [valid", std::nullopt, false}, {"not: [valid", true, true}, {transcoding, std::nullopt, true},
        {transcoding, false, true},            {"virtual_hosts: []", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gateway_transcodes({"m", schema::RouteMatcherKind::Envoy, c.config, {}, c.flag}), c.expected) << c.config;
}

// The configurations published with each gateway: each reads, or fails with its kind's message.
TEST(RealConfigurations, ReadOrFailClearly) {
    // These samples lie beside the source directory, not inside it, so the shared folder has to be
    // present for the test to pass.
    const std::filesystem::path root =
        morvane::engine::testing::source_dir() / ".." / "shared" / "testdata" / "gateways";
    using Kind = schema::RouteMatcherKind;
    const struct {
        const char* file;
        Kind kind;
        // Zero is different from -1: the configuration is read successfully and simply has no
        // routes.
        int routes;  // -1: the configuration fails
    } cases[] = {
        {"kong/deck-service-input.yaml", Kind::Kong, 0},
        {"kong/deck-route-input.yaml", Kind::Kong, 5},
        {"kong/deck-legacy-1.1-regex-routes.yaml", Kind::Kong, 2},
        {"kong/deck-konnect-service-scoped.yaml", Kind::Kong, 2},
        {"kong/deck-route-expressions.yaml", Kind::Kong, 1},
        {"kong/deck-konnect-multiple-entities.yaml", Kind::Kong, 0},
        {"envoy/examples-dynamic-config-fs-lds.yaml", Kind::Envoy, 1},
        {"envoy/examples-route-mirror.yaml", Kind::Envoy, 2},
        {"envoy/configs-envoyproxy-io-proxy.yaml", Kind::Envoy, 1},
        {"envoy/docs-route-match-tree.yaml", Kind::Envoy, -1},  // a matcher tree, no route list
        {"envoy/gateway-rewrite-url-host.routes.yaml", Kind::Envoy, -1},  // a route dump in another spelling
        {"envoy/gateway-rewrite-url-regex.routes.yaml", Kind::Envoy, -1},
        {"envoy/gateway-multiple-matches.routes.yaml", Kind::Envoy, -1},
        {"envoy/gateway-httproute-redirect.routes.yaml", Kind::Envoy, -1},
        {"nginx/workshop-rewrites-example.com.conf", Kind::Nginx, 2},
        {"nginx/api-gateway/api_conf.d/warehouse_api_precise.conf", Kind::Nginx, 1},
        {"nginx/api-gateway/api_conf.d/warehouse_api_rewrites.conf", Kind::Nginx, 1},
        {"nginx/api-gateway/api_gateway.conf", Kind::Nginx, -1},  // its locations come from includes
        {"nginx/api-gateway/api_backends.conf", Kind::Nginx, -1},
        {"nginx/api-gateway/api_json_errors.conf", Kind::Nginx, -1},
        {"nginx/nginx-stock.conf", Kind::Nginx, -1},
        {"nginx/crossplane-messy.conf", Kind::Nginx, -1},
    };
    for (const auto& c : cases) {
        const std::string text = morvane::engine::testing::read_text(root / c.file);
        // An empty text must not pass for one of the expected failures below.
        ASSERT_FALSE(text.empty()) << c.file;
        auto parsed = parse_gateway({"m", c.kind, text, {}, {}});
        if (c.routes < 0) {
            ASSERT_FALSE(parsed) << c.file;
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(parsed.error().display().rfind("route matcher failed: ", 0), 0u) << c.file;
        } else {
            ASSERT_TRUE(parsed) << c.file << ": " << parsed.error().display();
            EXPECT_EQ(static_cast<int>(parsed->routes.size()), c.routes) << c.file;
        }
    }
}

TEST(RealConfigurations, RouteMirrorRoutesAndClusters) {
    const auto path = morvane::engine::testing::source_dir() /
                      "../shared/testdata/gateways/envoy/examples-route-mirror.yaml";
    auto parsed = parse_envoy(morvane::engine::testing::read_text(path));
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->routes, (std::vector<GatewayRoute>{prefix("/service/1", "service1", "/service/1"),
                                                         prefix("/service/2", "service2", "/service/2")}));
    // The mirror clusters are listed among the upstreams although no route leads to them.
    EXPECT_EQ(parsed->upstreams, (std::vector<std::string>{"service1", "service1-mirror", "service2", "service2-mirror"}));
}

TEST(OwnFixtures, EachKindReadsItsRoutes) {
    using Kind = schema::RouteMatcherKind;
    const auto data = morvane::engine::testing::source_dir() / "engine/tests/data/gateways";
    // Shared by the YAML and the JSON fixture, so both spellings have to give identical routes in
    // the same order.
    const std::vector<GatewayRoute> envoy = {prefix("/api", "backend", "/"),
                                             {PathMatch::Exact, "/status", "backend", PrefixRewrite{"/health"}},
                                             prefix("/items", "items", "/items"), prefix("/v1", "items", "/items")};
    const struct {
        const char* file;
        Kind kind;
        std::vector<GatewayRoute> routes;
        std::vector<std::string> upstreams;
    } cases[] = {
        {"kong.yaml", Kind::Kong,
         {prefix("/shop/orders", "orders", "/v2"), prefix("/raw", "orders", "/v2/raw"), prefix("/users", "users", ""),
          prefix("/healthz", "orders", "")},
         {"orders", "users"}},
        {"envoy.yaml", Kind::Envoy, envoy, {"backend", "items"}},
        {"envoy.json", Kind::Envoy, envoy, {"backend", "items"}},
        {"nginx.conf", Kind::Nginx,
         {prefix("/api", "app", "/"), prefix("/keep", "app", "/keep"), prefix("/health", "app", "/status"),
          prefix("/legacy", "legacy", "/v2")},
         {"app", "legacy"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_gateway({"m", c.kind, morvane::engine::testing::read_text(data / c.file), {}, {}});
        // The assertion has to come before the comparisons, which read through the parsed result;
        // its message includes the parser's reason.
        ASSERT_TRUE(parsed) << c.file << ": " << parsed.error().display();
        EXPECT_EQ(parsed->routes, c.routes) << c.file;
        EXPECT_EQ(parsed->upstreams, c.upstreams) << c.file;
    }
}
