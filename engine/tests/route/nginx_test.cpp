/*
 * Checks the nginx configuration reader stage by stage: text becomes tokens, tokens become
 * directives and nested blocks, and blocks become gateway routes. The earlier tests call those
 * stages by hand, while the last two go through parse_nginx, which joins them and also gathers the
 * upstream names. Much of the input is malformed on purpose, to pin down what is dropped and what
 * is kept.
 */
#include <gtest/gtest.h>

#include <morvane/engine/route/nginx.hpp>

using namespace morvane::engine::route;

namespace {

GatewayRoute prefix_route(std::string path, std::string upstream, std::string rewrite) {
    return {PathMatch::Prefix, std::move(path), std::move(upstream), PrefixRewrite{std::move(rewrite)}};
}

}  // namespace

TEST(NginxTokens, CommentsBracesAndLines) {
    // Quotes neither group words nor shield a hash: in the second case everything from # to the
    // line end is lost, the semicolon included, so only x, "q, z and ; remain. A quoted string
    // that spans two lines becomes two tokens with the quote marks still attached.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a b;c{d}", {"a", "b", ";", "c", "{", "d", "}"}},
        {"x \"q#r\" y;\nz;", {"x", "\"q", "z", ";"}},
        {"a\r\nb\t;  # c ;", {"a", "b", ";"}},
        {"\"a\nb\"", {"\"a", "b\""}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize_nginx(text), tokens) << text;
}

TEST(NginxBlocks, StrayBracesAndUnterminatedStatements) {
    // The leading brace closes nothing and is skipped. Both "dangling" and "last" lack a
    // semicolon, so they are dropped, yet position must still reach the end of the tokens.
    const auto tokens = tokenize_nginx("} a 1; b { c 2; dangling } d { e { f; } }\nlast");
    std::size_t position = 0;
    auto [directives, blocks] = parse_nginx_body(tokens, position, false);
    EXPECT_EQ(directives, (std::vector<std::vector<std::string>>{{"a", "1"}}));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].args, std::vector<std::string>{"b"});
    EXPECT_EQ(blocks[0].directives, (std::vector<std::vector<std::string>>{{"c", "2"}}));
    ASSERT_EQ(blocks[1].blocks.size(), 1u);
    EXPECT_EQ(blocks[1].blocks[0].directives, (std::vector<std::vector<std::string>>{{"f"}}));
    EXPECT_EQ(position, tokens.size());
}

TEST(NginxLocations, EveryDirectiveOfTheSubset) {
    const struct {
        const char* config;
        std::vector<GatewayRoute> routes;
    } cases[] = {
        {"location /api/ { proxy_pass http://up/; }", {prefix_route("/api", "up", "/")}},
        {"location /api/ { proxy_pass http://up:8080; }", {prefix_route("/api", "up:8080", "/api")}},
        {"location /api/ { proxy_pass http://up/next/; }", {prefix_route("/api", "up", "/next")}},
        {"location = /health { proxy_pass http://up; }", {prefix_route("/health", "up", "/health")}},
        {"location ^~ /a { proxy_pass https://up/b?x=1; }", {prefix_route("/a", "up", "/b?x=1")}},
        {"location ~* \\.php$ { proxy_pass http://up; } location @named { proxy_pass http://up; }", {}},
        {"location ~ /img/(.*) { proxy_pass http://up; }", {prefix_route("/img/(.*)", "up", "/img/(.*)")}},
        {"location /api/ { rewrite ^/api/(.*)$ /$1 break; proxy_pass http://up; }", {prefix_route("/api", "up", "/")}},
        {"location /api/ { rewrite ^/api/.*$ /x break; proxy_pass http://up; }",
         {{PathMatch::Prefix, "/api", "up", RegexRewrite{"^/api/.*$", "/x"}}}},
        {"location /api/ { rewrite ^; proxy_pass http://up/u/; }", {prefix_route("/api", "up", "/u")}},
        {"location /a { if ($x) { proxy_pass http://inner; } }", {}},
        {"location /a { proxy_pass; }", {}},
        {"location /a { proxy_pass $backend; }", {prefix_route("/a", "", "/a")}},
        {"http { server { location /a { proxy_pass http://x; location /a/b { proxy_pass http://y/; } } } }",
         {prefix_route("/a", "x", "/a"), prefix_route("/a/b", "y", "/")}},
    };
    for (const auto& c : cases) {
        const auto tokens = tokenize_nginx(c.config);
        // Parsing advances position, so each case needs its own, starting from zero.
        std::size_t position = 0;
        auto [directives, blocks] = parse_nginx_body(tokens, position, false);
        std::vector<GatewayRoute> routes;
        collect_nginx_locations(blocks, routes);
        EXPECT_EQ(routes, c.routes) << c.config;
    }
}

TEST(NginxUpstreams, SortedOnce) {
    // Host b is used by two routes but listed once, and a sorts first although it comes last in
    // the text. The three routes are not merged.
    auto parsed = parse_nginx(
        "server { location /a { proxy_pass http://b/; } location /c { proxy_pass http://b; } }\n"
        "server { location /d { proxy_pass http://a; } }");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->upstreams, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parsed->routes.size(), 3u);
    EXPECT_FALSE(parsed->transcodes);
}

TEST(NginxDepth, DeepNestingIsBoundedNotFatal) {
    std::string config;
    // Nesting this deep would exhaust the stack if each level recursed without a limit. The test
    // expects an error result instead of a crash.
    for (int i = 0; i < 100000; ++i) config += "a {";
    config += "} location /x { proxy_pass http://up; }";
    auto parsed = parse_nginx(config);
    EXPECT_FALSE(parsed);  // the location sits inside the unclosed blocks, past the bound
}
